#include "Orchestration/OrchestrationServer.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

OrchestrationServer::~OrchestrationServer() = default;

void OrchestrationServer::start(const std::optional<QString> &)
{
    NotInThisBuild::logOnce(QStringLiteral("OrchestrationServer"));
}

void OrchestrationServer::stop() {}

OrchestrationServer &OrchestrationServer::shared()
{
    return ReplaceableShared<OrchestrationServer>::get();
}

void OrchestrationServer::setShared(OrchestrationServer *replacement)
{
    ReplaceableShared<OrchestrationServer>::set(replacement);
}
