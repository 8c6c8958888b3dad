#include "Remote/RemoteCommand.h"

#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Platform/InstallLayout.h"
#include "Platform/RuntimeDir.h"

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
    escaped.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

QString RemoteCommand::loginShellPrefix()
{
    return QStringLiteral("exec \"${SHELL:-/bin/zsh}\" -lc ");
}

QString RemoteCommand::directoryWord(const QString &path)
{
    const QString trimmed = ModelIdentifierRules::trimSpacesAndTabs(path);
    const QString home = QStringLiteral("\"$HOME\"");
    if (trimmed.isEmpty() || trimmed == QLatin1String("~") || trimmed == QLatin1String("~/"))
        return home;
    if (trimmed.startsWith(QLatin1String("~/")))
        return home + QLatin1Char('/') + quote(trimmed.mid(2));
    return quote(trimmed);
}

QString RemoteCommand::hostExecutableWord(const QString &appPath)
{
    return directoryWord(appPath) + quote(QStringLiteral("/current/") + QLatin1String(InstallLayout::executableName));
}

RemoteCommand::SshLine RemoteCommand::sshLine(const RemoteHost &host, const QStringList &callerOptions,
                                              const QString &remoteCommand, const QString &home)
{
    SshLine line;
    if (const std::optional<QString> error = host.validationError()) {
        line.refusal = *error;
        return line;
    }
    line.arguments = callerOptions;
    line.arguments << host.sshConnectionOptions(home, RuntimeDir::path()) << host.sshTarget()
                   << QStringLiteral("--") << remoteCommand;
    return line;
}

QString RemoteCommand::hostAttachCommand(const QString &appPath)
{
    return QStringLiteral("exec ") + hostExecutableWord(appPath) + QStringLiteral(" host-attach");
}

RemoteCommand::SshLine RemoteCommand::hostAttachSSHArguments(const RemoteHost &host, const QString &home)
{
    const QStringList options{QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                              QStringLiteral("-o"), QStringLiteral("ServerAliveInterval=30"),
                              QStringLiteral("-o"), QStringLiteral("ServerAliveCountMax=3"),
                              QStringLiteral("-o"), QStringLiteral("ConnectTimeout=10")};
    return sshLine(host, options, hostAttachCommand(host.effectiveHostAppPath()), home);
}

bool RemoteCommand::isSafeTmuxSession(const QString &name)
{
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9._][A-Za-z0-9._-]{0,127}$"));
    return safe.match(name).hasMatch();
}

std::optional<QStringList> RemoteCommand::killSSHArguments(const RemoteHost &host, const QString &tmuxSession,
                                                           const QString &home)
{
    if (!isSafeTmuxSession(tmuxSession))
        return std::nullopt;
    const QString script = QStringLiteral("tmux kill-session -t ") + quote(QLatin1Char('=') + tmuxSession);
    const SshLine line = sshLine(host,
                                 {QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
                                  QStringLiteral("ConnectTimeout=8")},
                                 loginShellPrefix() + quote(script), home);
    if (!line.ok())
        return std::nullopt;
    return line.arguments;
}
