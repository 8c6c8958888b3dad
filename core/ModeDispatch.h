#pragma once
// Which process mode the first command-line word selects. Pure, so the whole table can
// be tested without starting anything.

#include <QString>
#include <QStringList>

#include <optional>

enum class ProcessMode { windowedApp, mcpBridge, host, hostStop, hostAttach, rollback };

struct ModeChoice
{
    ProcessMode mode = ProcessMode::windowedApp;
    QStringList arguments; // the words after the mode word; empty for the windowed app
};

namespace ModeDispatch {
// cliArgs are the words after the program path. Exact, case-sensitive whole-word match.
ModeChoice choose(const QStringList &cliArgs);
// What "--version" or "--help" (also "-h") as the only word prints on standard output
// before the program exits, with no window and no display needed; none for any other
// words, which start the windowed application as before.
std::optional<QString> printedAnswer(const QStringList &cliArgs, const QString &version);
}
