#pragma once
// The owner's answer to a crown's merge request: merged (with the merge's output and
// whether the worktree and branch should go too), failed (with the failure's text), or
// declined. The review panel hands back exactly one per request.

#include <QString>

struct ReviewOutcome
{
    enum class Kind { merged, failed, declined };
    Kind kind = Kind::declined;
    QString output;                // merged: the merge's output; failed: its text
    bool cleanupRequested = false; // merged only

    static ReviewOutcome merged(const QString &output, bool cleanupRequested)
    {
        return {Kind::merged, output, cleanupRequested};
    }
    static ReviewOutcome failed(const QString &message) { return {Kind::failed, message, false}; }
    static ReviewOutcome declined() { return {}; }
    bool operator==(const ReviewOutcome &other) const = default;
};
