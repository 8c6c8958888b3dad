#include "SessionEnvironment.h"

#include "Agent/Providers/LoginShell.h"
#include "Platform/UserHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <pwd.h>
#include <unistd.h>

namespace {
QString loginName()
{
    if (const struct passwd *entry = ::getpwuid(::geteuid()); entry && entry->pw_name)
        return QFile::decodeName(entry->pw_name);
    return {};
}

QString userHome()
{
    if (const struct passwd *entry = ::getpwuid(::geteuid()); entry && entry->pw_dir)
        return QFile::decodeName(entry->pw_dir);
    return UserHome::path();
}
}

namespace {
QString withToolFolders(const QStringList &parts)
{
    QStringList front;
    // Where Homebrew on Linux and local installs keep their tools: a login shell would
    // have them, a desktop session's PATH often has not.
    for (const char *extra : {"/home/linuxbrew/.linuxbrew/bin", "/home/linuxbrew/.linuxbrew/sbin", "/usr/local/bin"}) {
        if (!parts.contains(QLatin1String(extra)))
            front << QLatin1String(extra);
    }
    return (front + parts).join(QLatin1Char(':'));
}
}

void SessionEnvironment::adoptLoginPath(Environment &env, const QString &shell)
{
    if (LoginShell::speaksPosix(shell))
        return;
    // The limit of the executable lookup's shell: a start-up file that hangs delays the
    // tab by that much, never for good.
    const LoginShell::ReportedPath reported = LoginShell::reportedPath(shell, true, env, 6.0);
    if (reported.path)
        env.insert(QStringLiteral("PATH"), withToolFolders(reported.path->split(QLatin1Char(':'), Qt::SkipEmptyParts)));
}

void SessionEnvironment::addExecutableFolder(Environment &env, const QString &executable)
{
    if (!QDir::isAbsolutePath(executable))
        return;
    const QString folder = QFileInfo(executable).absolutePath();
    // PATH cannot hold a colon: such a folder would split, its tail a relative entry.
    if (folder.contains(QLatin1Char(':')))
        return;
    const QString path = env.value(QStringLiteral("PATH"));
    // Last, so that it only fills in what the PATH does not find elsewhere.
    if (!path.split(QLatin1Char(':'), Qt::SkipEmptyParts).contains(folder))
        env.insert(QStringLiteral("PATH"), path.isEmpty() ? folder : path + QLatin1Char(':') + folder);
}

SessionEnvironment::Environment SessionEnvironment::processEnvironment()
{
    Environment env;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &key : system.keys())
        env.insert(key, system.value(key));
    return env;
}

QString SessionEnvironment::resolveShellPath(const Environment &parentEnv)
{
    // The same shell as the executable resolver's, so that an agent found there starts here.
    Q_UNUSED(parentEnv);
    return LoginShell::program();
}

SessionEnvironment::Environment SessionEnvironment::childEnvironment(const Environment &parentEnv,
                                                                     const QString &shell)
{
    Environment env;
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    env.insert(QStringLiteral("COLORTERM"), QStringLiteral("truecolor"));
    env.insert(QStringLiteral("LANG"), parentEnv.value(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8")));

    const QStringList parts = parentEnv.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    env.insert(QStringLiteral("PATH"), withToolFolders(parts));

    env.insert(QStringLiteral("SHELL"), shell);
    const QString parentHome = parentEnv.value(QStringLiteral("HOME"));
    env.insert(QStringLiteral("HOME"), parentHome.isEmpty() ? userHome() : parentHome);
    env.insert(QStringLiteral("USER"), parentEnv.value(QStringLiteral("USER"), loginName()));
    env.insert(QStringLiteral("LOGNAME"), parentEnv.value(QStringLiteral("LOGNAME"), loginName()));
    // The locale, and the desktop session's sockets: agents open browsers for logins,
    // reach the keyring and the ssh agent through these; shell tabs find the owner's
    // tmux server through TMUX_TMPDIR.
    for (const char *key : {"LC_ALL", "LC_CTYPE", "TMPDIR", "TZ", "DISPLAY", "SSH_AUTH_SOCK", "XDG_RUNTIME_DIR",
                            "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XAUTHORITY", "TMUX_TMPDIR"}) {
        const QString name = QLatin1String(key);
        if (parentEnv.contains(name))
            env.insert(name, parentEnv.value(name));
    }
    // Where the owner moved Codex's home: the application reads Codex's sign-in, log and
    // rollouts there, so its Codex must write them there too; without it, a tab's Codex
    // starts signed out in an empty ~/.codex. Made absolute as the application reads it,
    // since the tab's Codex starts in another folder. An empty value names no folder.
    if (const QString codexHome = parentEnv.value(QStringLiteral("CODEX_HOME")); !codexHome.isEmpty())
        env.insert(QStringLiteral("CODEX_HOME"), QFileInfo(codexHome).absoluteFilePath());
    return env;
}

SessionEnvironment::Environment SessionEnvironment::sessionEnvironment(
    const Environment &parentEnv, const QString &shell, const QUuid &sessionID, const QString &name,
    const QString &agentID, const std::optional<QString> &worktreePath, SessionRole role)
{
    Environment env = childEnvironment(parentEnv, shell);
    env.insert(QStringLiteral("QRVN_SESSION_ID"), sessionID.toString(QUuid::WithoutBraces).toUpper());
    env.insert(QStringLiteral("QRVN_AGENT_NAME"), name);
    env.insert(QStringLiteral("QRVN_AGENT"), agentID);
    if (worktreePath)
        env.insert(QStringLiteral("QRVN_WORKTREE"), *worktreePath);
    if (role == SessionRole::orchestrator)
        env.insert(QStringLiteral("QRVN_ORCHESTRATOR"), QStringLiteral("1"));
    if (role == SessionRole::duty)
        env.insert(QStringLiteral("QRVN_DUTY"), QStringLiteral("1"));
    return env;
}

QStringList SessionEnvironment::toList(const Environment &env)
{
    QStringList out;
    out.reserve(env.size());
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        out << it.key() + QLatin1Char('=') + it.value();
    return out;
}
