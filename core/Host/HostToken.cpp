#include "Host/HostToken.h"

#include "Orchestration/OrchestrationToken.h"

// The control socket's token file has the same rules; one implementation serves both.

QString HostToken::path(const QString &configDir)
{
    return configDir + QStringLiteral("/host-token");
}

std::optional<QString> HostToken::read(const QString &configDir)
{
    return OrchestrationToken::read(path(configDir));
}

QString HostToken::loadOrCreate(const QString &configDir)
{
    return OrchestrationToken::loadOrCreate(path(configDir));
}
