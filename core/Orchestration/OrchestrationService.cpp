#include "Orchestration/OrchestrationService.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

OrchestrationService::~OrchestrationService() = default;

QJsonObject OrchestrationService::removeMergedWorktree(const QString &, const QString &, const QString &)
{
    return QJsonObject{{QStringLiteral("removed"), false},
                       {QStringLiteral("error"), QStringLiteral("OrchestrationService is not available in this build")}};
}

OrchestrationService &OrchestrationService::shared()
{
    return ReplaceableShared<OrchestrationService>::get();
}

void OrchestrationService::setShared(OrchestrationService *replacement)
{
    ReplaceableShared<OrchestrationService>::set(replacement);
}
