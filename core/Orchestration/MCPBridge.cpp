#include "MCPBridge.h"

#include "Orchestration/MCPBridgeRunner.h"

#include <QFileInfo>

#include <csignal>

Diag::Process MCPBridge::processMode(const QString &controlSocketPath)
{
    return QFileInfo(controlSocketPath).fileName().startsWith(QLatin1String("orchestrator-host-"))
               ? Diag::Process::hostBridge
               : Diag::Process::bridge;
}

QString MCPBridge::sessionArgument(const QStringList &arguments)
{
    QString session = QStringLiteral("current");
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--session") && i + 1 < arguments.size())
            session = arguments.at(++i);
    }
    return session;
}

void MCPBridge::run(const QStringList &arguments)
{
    std::signal(SIGPIPE, SIG_IGN);
    const QString session = sessionArgument(arguments);
    const std::optional<QString> sock = qEnvironmentVariableIsSet("QRVN_ORCH_SOCK")
                                            ? std::optional(qEnvironmentVariable("QRVN_ORCH_SOCK"))
                                            : std::nullopt;
    const std::optional<QString> token = qEnvironmentVariableIsSet("QRVN_ORCH_TOKEN")
                                             ? std::optional(qEnvironmentVariable("QRVN_ORCH_TOKEN"))
                                             : std::nullopt;
    Diag::setProcess(processMode(sock.value_or(QString())));
    MCPBridgeRunner runner(session, sock, token);
    runner.serve(0);
}
