#pragma once
// Runs our short scripts (the version probe, the Grok model listing) in the owner's
// interactive login shell, with the owner's executable overrides handed over as
// environment variables rather than written into the script.

#include "ProcessRunner.h"

#include <QString>

#include <optional>

namespace LoginShellScript {
// The override as the scripts want it: trimmed, "~" expanded; absent when blank.
std::optional<QString> overridePath(const std::optional<QString> &override);
// The application's environment with extraEnv laid over it; stdin from the null device;
// on time-out the runner ends the shell's whole process group.
ProcessRunner::Result run(const QString &script, const ProcessRunner::Environment &extraEnv,
                          double timeoutSeconds);
}
