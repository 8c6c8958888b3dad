#pragma once
// The time type of the limits services. Fetch and observation times keep the clock's full
// precision: adoption asks "strictly later than the last success", which a millisecond
// rounding would turn into "equal".

#include <QDateTime>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>

using LimitsTime = std::chrono::system_clock::time_point;

namespace LimitsClock {
using Now = std::function<LimitsTime()>;

inline LimitsTime systemNow() { return std::chrono::system_clock::now(); }

inline double secondsSinceEpoch(LimitsTime t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The clock's type ends in 2262: a time beyond either end stays at that end instead of
// wrapping around to the other.
inline LimitsTime fromSecondsSinceEpoch(double seconds)
{
    if (std::isnan(seconds))
        return LimitsTime();
    const double ticks = seconds * double(LimitsTime::period::den) / double(LimitsTime::period::num);
    if (ticks >= double(LimitsTime::max().time_since_epoch().count()))
        return LimitsTime::max();
    if (ticks <= double(LimitsTime::min().time_since_epoch().count()))
        return LimitsTime::min();
    return LimitsTime(LimitsTime::duration(LimitsTime::rep(ticks)));
}

// A reset time that a source gives in seconds since 1970, as a date; nothing when it lies
// more than about 30,000 years from 1970 (past any real reset, and still read back to the
// same millisecond from seconds with a fraction).
inline std::optional<QDateTime> dateFromSeconds(double seconds)
{
    const double milliseconds = std::round(seconds * 1000.0);
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > 1e15)
        return std::nullopt;
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(qint64(milliseconds), Qt::UTC);
    return at.isValid() ? std::optional<QDateTime>(at) : std::nullopt;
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
