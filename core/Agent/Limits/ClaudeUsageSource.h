#pragma once
// Which source is authoritative for one Claude Code session's usage, with a one-line
// reason, and the pure rule that decides it from the session's two records.

#include "Agent/Limits/LimitsClock.h"

#include <QString>

#include <optional>

enum class ClaudeUsageSource { statusLine, transcript, legacyService };

QString toString(ClaudeUsageSource source);
std::optional<ClaudeUsageSource> claudeUsageSourceFromString(const QString &text);

struct ClaudeUsageSourceVerdict
{
    ClaudeUsageSource source = ClaudeUsageSource::transcript;
    QString reason;

    bool operator==(const ClaudeUsageSourceVerdict &other) const = default;
};

namespace ClaudeUsageSourceArbiter {
ClaudeUsageSourceVerdict decide(std::optional<LimitsTime> statusLineReceivedAt,
                                std::optional<LimitsTime> firstModelReplyAt, LimitsTime now, double grace);
}
