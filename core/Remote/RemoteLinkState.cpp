#include "Remote/RemoteLinkState.h"

QString RemoteExit::message(const QString &hostName) const
{
    const QString dash = QString(QChar(0x2014));
    switch (kind) {
    case Kind::failed:
        if (code == 127)
            return QStringLiteral("Could not start on ") + hostName + QStringLiteral(" (exit 127 ") + dash
                   + QStringLiteral(" is tmux installed? sudo apt install tmux). Press Enter to retry.");
        return QStringLiteral("Could not start on ") + hostName + QStringLiteral(" (exit ") + QString::number(code)
               + QStringLiteral("). Press Enter to retry.");
    case Kind::agentEnded:
        return QStringLiteral("The agent ended on ") + hostName + QStringLiteral(". Press Enter to start it again.");
    case Kind::detached:
        return QStringLiteral("Detached from ") + hostName + QStringLiteral(" ") + dash
               + QStringLiteral(" the agent keeps running there. Press Enter to reconnect.");
    case Kind::connectionLost:
        return QStringLiteral("Disconnected from ") + hostName + QStringLiteral(" ") + dash
               + QStringLiteral(" the agent keeps running there. Press Enter to reconnect.");
    }
    return {};
}

QString RemoteExit::caseName() const
{
    switch (kind) {
    case Kind::failed:
        return QStringLiteral("failed(code: %1)").arg(code);
    case Kind::agentEnded:
        return QStringLiteral("agentEnded");
    case Kind::detached:
        return QStringLiteral("detached");
    case Kind::connectionLost:
        return QStringLiteral("connectionLost");
    }
    return {};
}
