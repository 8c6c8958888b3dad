#pragma once
// Runs "grok models" once through the owner's interactive login shell, so that the
// shell's start-up files put the tool on the search path, and parses what it prints.
// Blocks the calling thread for up to 15 s (plus the runner's stop): never the main one.

#include "Agent/Catalog/AgentModelList.h"

#include "ProcessRunner.h"

#include <functional>
#include <optional>

namespace GrokModelsCommand {
using RunShell = std::function<ProcessRunner::Result(const QString &script,
                                                     const ProcessRunner::Environment &extraEnv)>;

// The listing script: the override's executable when it is one, else "grok" from PATH.
QString script();
// "QRVN_OVERRIDE_GROK" set to the owner's override, trimmed and with "~" expanded.
ProcessRunner::Environment extraEnvironment(const std::optional<QString> &override);
// The shell run: the app's environment plus extraEnv, stdin from the null device, the
// whole process group ended when it overstays `timeoutSeconds`.
ProcessRunner::Result runShell(const QString &script, const ProcessRunner::Environment &extraEnv,
                               double timeoutSeconds = 15.0);
// Empty when the run timed out, exited non-zero or printed no model.
std::optional<AgentModelList> listModels(const RunShell &run = {});
}
