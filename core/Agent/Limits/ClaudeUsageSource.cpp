/*
 * Converts usage sources to and from text and picks the one to rely on for a session. The choice
 * is a fixed ladder: a received status line wins, then the transcript serves until a model reply
 * is old enough that a status line should have come, and after that the legacy service takes over.
 */
#include "Agent/Limits/ClaudeUsageSource.h"

namespace {
// Whole seconds from `since` to `now`, truncated toward zero; negative for the future.
QString wholeSeconds(LimitsTime since, LimitsTime now)
{
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}
}

QString toString(ClaudeUsageSource source)
{
    switch (source) {
    case ClaudeUsageSource::statusLine: return QStringLiteral("statusLine");
    case ClaudeUsageSource::transcript: return QStringLiteral("transcript");
    case ClaudeUsageSource::legacyService: return QStringLiteral("legacyService");
    }
    return {};
}

std::optional<ClaudeUsageSource> claudeUsageSourceFromString(const QString &text)
{
    // Comparing through toString() keeps both directions in step, but a new source must also be
    // added to this list. The match is exact, so "StatusLine" gives nothing.
    for (ClaudeUsageSource source : {ClaudeUsageSource::statusLine, ClaudeUsageSource::transcript,
                                     ClaudeUsageSource::legacyService}) {
        if (toString(source) == text)
            return source;
    }
    return std::nullopt;
}

ClaudeUsageSourceVerdict ClaudeUsageSourceArbiter::decide(std::optional<LimitsTime> statusLineReceivedAt,
                                                          std::optional<LimitsTime> firstModelReplyAt,
                                                          LimitsTime now, double grace)
{
    // Age plays no part in the choice: a status line received hours ago still wins, and its age
    // appears only in the reason.
    if (statusLineReceivedAt) {
        return {ClaudeUsageSource::statusLine,
                QStringLiteral("status line received ") + wholeSeconds(*statusLineReceivedAt, now) + QStringLiteral("s ago")};
    }
    if (!firstModelReplyAt) {
        return {ClaudeUsageSource::transcript,
                QStringLiteral("no model reply yet \u2014 nothing for a status line to report")};
    }
    const QString seconds = wholeSeconds(*firstModelReplyAt, now);
    // The comparison is strict: at exactly `grace` seconds the legacy service is chosen.
    if (LimitsClock::secondsBetween(*firstModelReplyAt, now) < grace) {
        return {ClaudeUsageSource::transcript,
                QStringLiteral("model replied ") + seconds + QStringLiteral("s ago \u2014 status line still expected")};
    }
    return {ClaudeUsageSource::legacyService,
            QStringLiteral("model replied ") + seconds
                + QStringLiteral("s ago and no status line arrived \u2014 statusLine is not working")};
}
