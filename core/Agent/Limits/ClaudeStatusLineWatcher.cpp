#include "Agent/Limits/ClaudeStatusLineWatcher.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

ClaudeStatusLineWatcher::~ClaudeStatusLineWatcher() = default;

void ClaudeStatusLineWatcher::start()
{
    NotInThisBuild::logOnce(QStringLiteral("ClaudeStatusLineWatcher"));
}

ClaudeStatusLineWatcher &ClaudeStatusLineWatcher::shared()
{
    return ReplaceableShared<ClaudeStatusLineWatcher>::get();
}

void ClaudeStatusLineWatcher::setShared(ClaudeStatusLineWatcher *replacement)
{
    ReplaceableShared<ClaudeStatusLineWatcher>::set(replacement);
}
