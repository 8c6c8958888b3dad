#pragma once
// The time type of the limits services. Fetch and observation times keep the clock's full
// precision: adoption asks "strictly later than the last success", which a millisecond
// rounding would turn into "equal".

#include <QDateTime>

#include <chrono>
#include <functional>

using LimitsTime = std::chrono::system_clock::time_point;

namespace LimitsClock {
using Now = std::function<LimitsTime()>;

inline LimitsTime systemNow() { return std::chrono::system_clock::now(); }

inline double secondsSinceEpoch(LimitsTime t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

inline LimitsTime fromSecondsSinceEpoch(double seconds)
{
    return LimitsTime(std::chrono::duration_cast<LimitsTime::duration>(
        std::chrono::duration<double>(seconds)));
}

// Seconds from `from` to `to`, negative when `to` lies before `from`.
inline double secondsBetween(LimitsTime from, LimitsTime to)
{
    return std::chrono::duration<double>(to - from).count();
}

inline QDateTime toDateTime(LimitsTime t)
{
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(), Qt::UTC);
}

inline LimitsTime fromDateTime(const QDateTime &dateTime)
{
    return LimitsTime(std::chrono::milliseconds(dateTime.toMSecsSinceEpoch()));
}
}
