#pragma once
// Codex keeps everything it writes (rollouts, log, credentials) under one folder:
// CODEX_HOME when the owner sets it, else ~/.codex. Every reader of those files looks
// where the tool writes them.

#include <QString>

namespace CodexHome {
// CODEX_HOME from the application's environment, used unchanged; else the home
// folder's ".codex". Read afresh on every call.
QString path();
}
