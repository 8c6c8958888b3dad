#include "Agent/Watchers/CodexHome.h"

#include "Platform/UserHome.h"

QString CodexHome::path()
{
    // Set but empty names no folder: "/sessions" would be looked in.
    return qEnvironmentVariableIsEmpty("CODEX_HOME") ? UserHome::path() + QStringLiteral("/.codex")
                                                     : qEnvironmentVariable("CODEX_HOME");
}
