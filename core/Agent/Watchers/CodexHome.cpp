#include "Agent/Watchers/CodexHome.h"

#include "Platform/UserHome.h"

QString CodexHome::path()
{
    return qEnvironmentVariableIsSet("CODEX_HOME") ? qEnvironmentVariable("CODEX_HOME")
                                                   : UserHome::path() + QStringLiteral("/.codex");
}
