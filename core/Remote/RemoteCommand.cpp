/*
 * Builds the argument lists and shell text for ssh and starts no process itself. Each ssh line
 * passes through sshLine(), which refuses an invalid entry before adding anything, so callers must
 * test ok() before using the arguments. Text is quoted once for each shell that will read it: a
 * tab's agent command sits in the tmux window command, that in the session script, and that in the
 * login shell's word. Dropping or adding one quote() breaks every layer inside it. The replaceable
 * ssh path is the only changeable state.
 */
#include "Remote/RemoteCommand.h"

#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Platform/InstallLayout.h"
#include "Platform/RuntimeDir.h"
#include "Remote/RemoteSessionSpec.h"
#include "SessionEnvironment.h"

#include <QRegularExpression>

namespace {
QString &sshProgramSlot()
{
    static QString path = QStringLiteral("/usr/bin/ssh");
    return path;
}

}

QString RemoteCommand::sshProgram()
{
    return sshProgramSlot();
}

void RemoteCommand::setSshProgramForTesting(const QString &path)
{
    sshProgramSlot() = path.isEmpty() ? QStringLiteral("/usr/bin/ssh") : path;
}

QString RemoteCommand::quote(const QString &text)
{
    QString escaped = text;
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'. Empty text becomes '', still one
    // word.
    escaped.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

QString RemoteCommand::loginShellPrefix()
{
    // Ends in a space and expects exactly one quoted word after it, since -c takes its script from
    // a single argument. Through exec the login shell's exit code becomes the command's.
    return QStringLiteral("exec \"${SHELL:-/bin/zsh}\" -lc ");
}

QString RemoteCommand::directoryWord(const QString &path)
{
    const QString trimmed = ModelIdentifierRules::trimSpacesAndTabs(path);
    // Kept outside the single quotes, where neither "~" nor $HOME would expand: "~/my app" becomes
    // "$HOME"/'my app'.
    const QString home = QStringLiteral("\"$HOME\"");
    if (trimmed.isEmpty() || trimmed == QLatin1String("~") || trimmed == QLatin1String("~/"))
        return home;
    if (trimmed.startsWith(QLatin1String("~/")))
        return home + QLatin1Char('/') + quote(trimmed.mid(2));
    // Only "~" and "~/" are special; "~name/x" stays literal and is not another user's home.
    return quote(trimmed);
}

QString RemoteCommand::hostExecutableWord(const QString &appPath)
{
    // Quoted pieces that touch join into one shell word, so no blank may come between the two
    // parts.
    return directoryWord(appPath) + quote(QStringLiteral("/current/") + QLatin1String(InstallLayout::executableName));
}

RemoteCommand::SshLine RemoteCommand::sshLine(const RemoteHost &host, const QStringList &callerOptions,
                                              const QString &remoteCommand, const QString &home)
{
    SshLine line;
    // A refused entry returns with empty arguments and only the reason set.
    if (const std::optional<QString> error = host.validationError()) {
        line.refusal = *error;
        return line;
    }
    // ssh keeps the first value it gets for an option, so the caller's settings win over the
    // entry's.
    line.arguments = callerOptions;
    // "--" ends option reading, so a remote command that starts with "-" is not taken for an ssh
    // option.
    line.arguments << host.sshConnectionOptions(home, RuntimeDir::path()) << host.sshTarget()
                   << QStringLiteral("--") << remoteCommand;
    return line;
}

QString RemoteCommand::hostAttachCommand(const QString &appPath)
{
    // The far start-up files may leave a line open (a greeting made with printf, a window
    // title set in .bashrc): the relay's first reply would join it and be lost. An empty
    // line, which the client skips, ends it. "echo" reads the same in every login shell.
    return QStringLiteral("echo; exec ") + hostExecutableWord(appPath) + QStringLiteral(" host-attach");
}

RemoteCommand::SshLine RemoteCommand::hostAttachSSHArguments(const RemoteHost &host, const QString &home)
{
    // Batch mode fails where ssh would prompt, as nobody can answer on this link. Three unanswered
    // keep-alives 30 seconds apart end a dead connection after about 90 seconds.
    const QStringList options{QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                              QStringLiteral("-o"), QStringLiteral("ServerAliveInterval=30"),
                              QStringLiteral("-o"), QStringLiteral("ServerAliveCountMax=3"),
                              QStringLiteral("-o"), QStringLiteral("ConnectTimeout=10")};
    return sshLine(host, options, hostAttachCommand(host.effectiveHostAppPath()), home);
}

bool RemoteCommand::isSafeTmuxSession(const QString &name)
{
    // The first character may not be "-", which tmux could read as an option. One character plus
    // up to 127 more allows 128; an empty name fails.
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9._][A-Za-z0-9._-]{0,127}$"));
    return safe.match(name).hasMatch();
}

std::optional<QStringList> RemoteCommand::killSSHArguments(const RemoteHost &host, const QString &tmuxSession,
                                                           const QString &home)
{
    if (!isSafeTmuxSession(tmuxSession))
        return std::nullopt;
    // "=" asks tmux for the exact name; without it "work" could match, and end, a session called
    // "work2".
    const QString script = QStringLiteral("tmux kill-session -t ") + quote(QLatin1Char('=') + tmuxSession);
    const SshLine line = sshLine(host,
                                 {QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
                                  QStringLiteral("ConnectTimeout=8")},
                                 loginShellPrefix() + quote(script), home);
    // A refused entry and a refused session name both come back as none, so the caller cannot tell
    // them apart.
    if (!line.ok())
        return std::nullopt;
    return line.arguments;
}

QString RemoteCommand::tmuxWindowCommand(const QString &agentCommand, const QStringList &arguments)
{
    QStringList words;
    // The whole command becomes one word, so options must come through arguments: "agent -x" here
    // would be looked up as one program name.
    words << quote(agentCommand);
    for (const QString &argument : arguments)
        words << quote(argument);
    return loginShellPrefix() + quote(words.join(QLatin1Char(' ')));
}

// These lines use $S, so they work only in a script that has already assigned it. The -as entries
// append to tmux's lists and leave what is there in place.
const QStringList &RemoteCommand::sessionOptions()
{
    // The tab is the whole user interface: no status line, no prefix key (every key reaches
    // the agent), the mouse scrolls tmux's history, and the outer terminal's colours, keys
    // and clipboard pass through. The last six are server-wide.
    static const QStringList options{
        QStringLiteral("set-option -t \"=$S:\" status off"),
        QStringLiteral("set-option -t \"=$S:\" prefix None"),
        QStringLiteral("set-option -t \"=$S:\" prefix2 None"),
        QStringLiteral("set-option -t \"=$S:\" mouse on"),
        QStringLiteral("set-option -t \"=$S:\" set-titles off"),
        QStringLiteral("set-option -s escape-time 0"),
        QStringLiteral("set-option -s set-clipboard on"),
        QStringLiteral("set-option -s focus-events on"),
        QStringLiteral("set-option -s extended-keys on"),
        QStringLiteral("set-option -as terminal-features 'xterm*:RGB:extkeys'"),
        QStringLiteral("set-option -as terminal-overrides ',xterm*:Tc'"),
    };
    return options;
}

QString RemoteCommand::tmuxInstallAdvice()
{
    return QStringLiteral("sudo apt install tmux");
}

// The order matters: the folder is entered before $PWD is used, and S is assigned before the first
// tmux target. The final new-session -A attaches to the session, or makes it if it ended
// meanwhile. Once that returns, a session still present means the owner detached (75); a missing
// one means the agent ended (0).
QString RemoteCommand::sessionScript(const RemoteSessionSpec &spec)
{
    const QString window = quote(tmuxWindowCommand(spec.agentCommand, {}));
    // A new session is made detached, so its options are set before anyone sees it. An existing
    // one skips this block, so the server-wide lists are not appended to on each attach.
    QString create = QStringLiteral("if ! tmux has-session -t \"=$S\" 2>/dev/null; then tmux -u new-session -d -s \"$S\" "
                                    "-c \"$PWD\" ")
                     + window + QStringLiteral(" || exit 1; ");
    // Output and errors are dropped and the exit code ignored, so a tmux that lacks an option
    // still opens the session.
    for (const QString &option : sessionOptions())
        create += QStringLiteral("tmux ") + option + QStringLiteral(" >/dev/null 2>&1; ");
    create += QStringLiteral("fi");
    const QString missing = QStringLiteral("quorvane: tmux is not installed on this host \u2014 run: ") + tmuxInstallAdvice();
    // The session name enters once, quoted, in the assignment; every later use is "$S".
    return QStringList{
        QStringLiteral("export LANG=\"${LANG:-en_US.UTF-8}\""),
        QStringLiteral("command -v tmux >/dev/null 2>&1 || { echo ") + quote(missing)
            + QStringLiteral(" >&2; exit 127; }"),
        QStringLiteral("cd -- ") + directoryWord(spec.directory) + QStringLiteral(" || exit 1"),
        QStringLiteral("S=") + quote(spec.tmuxSession),
        create,
        // Also on a session made before the options were: the wheel needs tmux's mouse mode.
        QStringLiteral("tmux set-option -t \"=$S:\" mouse on >/dev/null 2>&1"),
        QStringLiteral("tmux -u new-session -A -s \"$S\" -c \"$PWD\" ") + window,
        QStringLiteral("if tmux has-session -t \"=$S\" 2>/dev/null; then exit 75; fi"),
        QStringLiteral("exit 0"),
    }.join(QLatin1Char('\n'));
}

QMap<QString, QString> RemoteCommand::sshEnvironment(const QMap<QString, QString> &parentEnv)
{
    QMap<QString, QString> env = SessionEnvironment::childEnvironment(parentEnv, QStringLiteral("/bin/zsh"));
    // Put back from the parent by hand, so ssh can still use keys held by the agent; an absent
    // variable stays absent.
    const auto agent = parentEnv.constFind(QStringLiteral("SSH_AUTH_SOCK"));
    if (agent != parentEnv.constEnd())
        env.insert(QStringLiteral("SSH_AUTH_SOCK"), *agent);
    return env;
}

RemoteCommand::SshLine RemoteCommand::remoteTabSSHArguments(const RemoteHost &host, const RemoteSessionSpec &spec,
                                                            const QString &home)
{
    // With a remote command ssh allocates no terminal by itself, and tmux needs one to attach; -tt
    // forces it. Batch mode is left out, unlike in the link and kill lines, so ssh can ask its
    // questions in the tab.
    const QStringList options{QStringLiteral("-tt"),
                              QStringLiteral("-o"), QStringLiteral("ServerAliveInterval=30"),
                              QStringLiteral("-o"), QStringLiteral("ServerAliveCountMax=3"),
                              QStringLiteral("-o"), QStringLiteral("ConnectTimeout=10")};
    return sshLine(host, options, loginShellPrefix() + quote(sessionScript(spec)), home);
}
