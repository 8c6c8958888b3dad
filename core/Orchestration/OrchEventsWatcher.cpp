#include "Orchestration/OrchEventsWatcher.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

OrchEventsWatcher::~OrchEventsWatcher() = default;

void OrchEventsWatcher::start()
{
    NotInThisBuild::logOnce(QStringLiteral("OrchEventsWatcher"));
}

void OrchEventsWatcher::deliverPendingAfterRestore() {}

OrchEventsWatcher &OrchEventsWatcher::shared()
{
    return ReplaceableShared<OrchEventsWatcher>::get();
}

void OrchEventsWatcher::setShared(OrchEventsWatcher *replacement)
{
    ReplaceableShared<OrchEventsWatcher>::set(replacement);
}
