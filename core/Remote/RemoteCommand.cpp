#include "Remote/RemoteCommand.h"

#include "ShellQuote.h"

#include <QRegularExpression>

QString RemoteCommand::loginShellPrefix()
{
    return QStringLiteral("exec \"${SHELL:-/bin/zsh}\" -lc ");
}

bool RemoteCommand::isSafeTmuxSession(const QString &name)
{
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9._][A-Za-z0-9._-]{0,127}$"));
    return safe.match(name).hasMatch();
}

std::optional<QStringList> RemoteCommand::killSSHArguments(const RemoteHost &host, const QString &tmuxSession)
{
    // ssh reads a target that starts with "-" as an option, whatever follows it.
    if (host.host.isEmpty() || host.host.startsWith(QLatin1Char('-')) || !isSafeTmuxSession(tmuxSession))
        return std::nullopt;
    const QString script = QStringLiteral("tmux kill-session -t ") + ShellQuote::word(QLatin1Char('=') + tmuxSession);
    return QStringList{QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
                       QStringLiteral("ConnectTimeout=8"), host.host, QStringLiteral("--"),
                       loginShellPrefix() + ShellQuote::word(script)};
}
