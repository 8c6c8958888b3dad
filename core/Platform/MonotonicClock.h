#pragma once
// Milliseconds on the monotonic clock, for ages and time-outs that a wall clock set back
// or forward (NTP, the owner, a virtual machine's after a pause) must not stretch or cut.

#include <QtGlobal>

#include <chrono>

namespace MonotonicClock {
inline qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}
