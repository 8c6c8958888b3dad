#pragma once
// Asks Claude Code ("claude agents --json") which conversations are open in a running
// process, so a saved conversation is attached to rather than resumed a second time.
// Answers are kept for 5 s, so restoring a window of many tabs starts the tool once.

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace ClaudeLiveSessionProbe {
// Absent when the answer cannot be known. Blocks up to the time-out (seconds).
std::optional<QSet<QString>> liveSessionIDs(double timeout);
std::optional<QSet<QString>> parseSessionIDs(const QString &json);

// For tests: the monotonic clock in milliseconds, and a way to forget the cached answer.
void setClockForTesting(std::function<qint64()> clock);
void resetCacheForTesting();
}
