#pragma once
// One agent account's subscription usage: its five-hour, weekly and per-model weekly
// windows, and whether the numbers may be out of date. Plain values, passed between
// threads freely.

#include <QDateTime>

#include <optional>

struct LimitWindow
{
    double usedPercent = 0; // as the source reported it, never clamped
    std::optional<QDateTime> resetsAt;

    bool operator==(const LimitWindow &other) const
    {
        return usedPercent == other.usedPercent && resetsAt == other.resetsAt;
    }
};

struct AgentLimits
{
    std::optional<LimitWindow> fiveHour;
    std::optional<LimitWindow> weekly;
    std::optional<LimitWindow> weeklyOpus;
    std::optional<LimitWindow> weeklySonnet;
    bool stale = false;

    // The stale flag plays no part: limits holding only stale = true are empty.
    bool isEmpty() const { return !fiveHour && !weekly && !weeklyOpus && !weeklySonnet; }

    bool operator==(const AgentLimits &other) const = default;
};
