#pragma once
// Which process mode the first command-line word selects. Pure, so the whole table can
// be tested without starting anything.

#include <QStringList>

enum class ProcessMode { windowedApp, mcpBridge, host, hostStop, hostAttach, rollback };

struct ModeChoice
{
    ProcessMode mode = ProcessMode::windowedApp;
    QStringList arguments; // the words after the mode word; empty for the windowed app
};

namespace ModeDispatch {
// cliArgs are the words after the program path. Exact, case-sensitive whole-word match.
ModeChoice choose(const QStringList &cliArgs);
}
