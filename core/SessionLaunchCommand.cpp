#include "SessionLaunchCommand.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/LoginShell.h"
#include "ShellQuote.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {
const char kExitOsc[] = "\x1b]7717;qrvn-agent-exit;";
}

QStringList SessionLaunchCommand::addingLiveStatus(const QStringList &args, const AgentProvider &agent,
                                                   const QUuid &sessionID)
{
    const QStringList extra = agent.liveStatusArgs(sessionID);
    if (!extra.isEmpty() && args.contains(extra.first()))
        return args;
    return args + extra;
}

QString SessionLaunchCommand::buildAgentLaunchSegment(const AgentProvider &agent, const QString &launchCmd,
                                                      const QStringList &launchArgs,
                                                      const std::optional<QString> &initialPrompt,
                                                      const std::optional<QString> &launchBanner,
                                                      const Environment &launchEnv)
{
    if (launchCmd.isEmpty())
        return {};
    // The executable and the prompt separators are quoted too: an executable path with a
    // blank or a quote (a home folder named so) must stay one word.
    QString segment;
    if (!launchEnv.isEmpty()) {
        segment = QStringLiteral("env");
        for (auto it = launchEnv.cbegin(); it != launchEnv.cend(); ++it)
            segment += QLatin1Char(' ') + ShellQuote::word(it.key() + QLatin1Char('=') + it.value());
        segment += QLatin1Char(' ');
    }
    segment += ShellQuote::word(launchCmd);
    for (const QString &arg : launchArgs)
        segment += QLatin1Char(' ') + ShellQuote::word(arg);
    // A command line ends at a NUL, inside the quoted prompt: the shell then refused the
    // whole line and the agent never started. The prompt is text; a NUL carries none.
    QString prompt = initialPrompt.value_or(QString());
    prompt.remove(QChar(0));
    if (!prompt.isEmpty()) {
        for (const QString &separator : agent.promptSeparatorArgs())
            segment += QLatin1Char(' ') + ShellQuote::word(separator);
        segment += QLatin1Char(' ') + ShellQuote::word(prompt);
    }
    if (launchBanner)
        return QStringLiteral("echo ") + ShellQuote::word(*launchBanner) + QStringLiteral("; ") + segment;
    return segment;
}

QString SessionLaunchCommand::tmuxSessionName(const QString &folder)
{
    QString name;
    const QString last = QFileInfo(folder).fileName();
    // One "_" per character, also for a character of several code points.
    for (qsizetype i = 0; i < last.size();) {
        const QChar c = last.at(i);
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                          || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                          || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-')
                          || c == QLatin1Char('_');
        name += allowed ? c : QLatin1Char('_');
        i += (c.isHighSurrogate() && i + 1 < last.size()) ? 2 : 1;
        // Combining marks belong to the character before them.
        while (!allowed && i < last.size() && last.at(i).category() >= QChar::Mark_NonSpacing
               && last.at(i).category() <= QChar::Mark_Enclosing)
            ++i;
    }
    while (name.startsWith(QLatin1Char('_')))
        name.remove(0, 1);
    while (name.endsWith(QLatin1Char('_')))
        name.chop(1);
    if (name.isEmpty())
        name = QStringLiteral("project");
    const QByteArray hash = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    return name + QLatin1Char('-') + QString::fromLatin1(hash.left(6));
}

QString SessionLaunchCommand::exitReport(const QString &nonce)
{
    // $? is still the agent's status when printf's words are expanded.
    return QStringLiteral("printf '\\033]7717;qrvn-agent-exit;%s;%s\\007' ") + ShellQuote::word(nonce)
         + QStringLiteral(" \"$?\"");
}

QString SessionLaunchCommand::makeExitNonce()
{
    const quint64 value = QRandomGenerator::system()->generate64();
    return QString::number(value, 16).rightJustified(16, QLatin1Char('0'));
}

std::optional<QString> SessionLaunchCommand::shellCommand(const Input &input)
{
    if (input.command)
        return *input.command;
    const QString cdPrefix =
        input.folder ? QStringLiteral("cd ") + ShellQuote::word(*input.folder) + QStringLiteral(" && ") : QString();
    const QString loginShell = QStringLiteral("exec ") + ShellQuote::word(input.shell) + QLatin1Char(' ')
                             + LoginShell::interactiveLoginFlags(input.shell);
    if (input.plainShell && input.folder) {
        const QString t = ShellQuote::word(tmuxSessionName(*input.folder));
        // Looked up by its exact name: tmux takes a target that names no session as the
        // start of another's name, so the folder's session would be one the owner kept
        // under a longer name ("app-1a2b3c-old").
        const QString exact = ShellQuote::word(QLatin1Char('=') + tmuxSessionName(*input.folder));
        // The values are the shell's own at run time: expanded inside double quotes, they
        // are never read as shell text. Names that are no shell variable are left out, and
        // so is tmux's own mark of a client inside it.
        static const QRegularExpression variable(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
        QString own;
        for (const QString &name : input.environmentNames) {
            if (variable.match(name).hasMatch() && name != QLatin1String("TMUX") && name != QLatin1String("TMUX_PANE"))
                own += QStringLiteral(" -e \"") + name + QStringLiteral("=${") + name + QStringLiteral("}\"");
        }
        // tmux's mouse mode, for this session only (the server is the owner's, shared with
        // their own sessions): the wheel then reaches tmux, which scrolls its history in
        // copy mode and leaves it at the bottom, instead of arrow keys reaching the shell.
        const QString mouse = QStringLiteral("set-option -t ")
                            + ShellQuote::word(QLatin1Char('=') + tmuxSessionName(*input.folder) + QLatin1Char(':'))
                            + QStringLiteral(" mouse on");
        return cdPrefix + QStringLiteral("if command -v tmux >/dev/null 2>&1; then") + QStringLiteral(" if tmux has-session -t ")
             + exact + QStringLiteral(" 2>/dev/null;") + QStringLiteral(" then tmux ") + mouse + QStringLiteral(" \\; attach -t ") + exact
             + QStringLiteral("; else tmux new -s ") + t + own + QStringLiteral(" \\; ") + mouse
             + QStringLiteral("; fi; fi; ") + loginShell;
    }
    if (!input.launchSegment.isEmpty()) {
        QString line = cdPrefix + input.launchSegment;
        if (!input.exitNonce.isEmpty())
            line += QStringLiteral("; ") + exitReport(input.exitNonce);
        return line + QStringLiteral("; ") + loginShell;
    }
    if (input.folder)
        return cdPrefix + loginShell;
    return std::nullopt;
}

QStringList SessionLaunchCommand::shellArguments(const std::optional<QString> &command)
{
    if (!command)
        return {QStringLiteral("--login")};
    return {QStringLiteral("-l"), QStringLiteral("-c"), *command};
}

SessionLaunchCommand::Process SessionLaunchCommand::process(const QString &shell, const std::optional<QString> &command,
                                                            const QString &inheritedPath)
{
    if (!command)
        return {shell, LoginShell::loginOnlyArguments(shell)};
    if (LoginShell::speaksPosix(shell))
        return {shell, shellArguments(LoginShell::keepingPath(inheritedPath) + *command)};
    return {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), *command}};
}

namespace {
// The highest signal number of Linux (SIGRTMAX).
constexpr int kMaxSignal = 64;
}

SessionLaunchCommand::ExitReportScanner::ExitReportScanner(QString nonce)
    : m_prefix(QByteArray(kExitOsc) + nonce.toLatin1() + ';')
{
}

std::optional<int> SessionLaunchCommand::ExitReportScanner::feed(const QByteArray &chunk)
{
    if (m_seen)
        return std::nullopt;
    QByteArray data = m_carry + chunk;
    const qsizetype at = data.indexOf(m_prefix);
    if (at < 0) {
        // Keep just enough to find a prefix that a chunk boundary cut.
        m_carry = data.right(m_prefix.size() - 1);
        return std::nullopt;
    }
    const qsizetype end = data.indexOf('\x07', at + m_prefix.size());
    if (end < 0) {
        if (data.size() - at > m_prefix.size() + 16) { // no status of that length: not ours
            m_carry.clear();
            return std::nullopt;
        }
        m_carry = data.mid(at);
        return std::nullopt;
    }
    m_carry.clear();
    m_seen = true;
    bool ok = false;
    const int status = data.mid(at + m_prefix.size(), end - at - m_prefix.size()).toInt(&ok);
    // The shell folds "killed by signal n" into 128 + n; such an agent has no exit code.
    if (!ok || (status > 128 && status <= 128 + kMaxSignal))
        return -1;
    return status;
}
