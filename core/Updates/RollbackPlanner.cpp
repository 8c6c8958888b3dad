/*
 * Chooses rollback targets, decides when to save a build and picks the saved ones to drop. All
 * ordering goes through AppVersion, not text comparison, and nothing is stored between calls.
 */
#include "Updates/RollbackPlanner.h"

#include <algorithm>

std::optional<RollbackSnapshot> RollbackPlanner::chooseTarget(const QList<RollbackSnapshot> &snapshots,
                                                              const QString &currentVersion,
                                                              const UpdateQuarantine &quarantine)
{
    const AppVersion current(currentVersion);
    std::optional<RollbackSnapshot> best;
    for (const RollbackSnapshot &snapshot : snapshots) {
        const AppVersion version(snapshot.version);
        if (!(version < current) || !quarantine.allows(snapshot.version))
            continue;
        // With 3.0 running and 1.0, 2.0 and 3.0 saved, 3.0 is not older and 2.0 displaces 1.0;
        // were 2.0 quarantined, 1.0 would win.
        if (!best || AppVersion(best->version) < version)
            best = snapshot;
    }
    return best;
}

bool RollbackPlanner::shouldSnapshot(const QString &currentVersion, const QString &incomingVersion,
                                     const QList<RollbackSnapshot> &existing)
{
    const AppVersion current(currentVersion);
    if (!(current < AppVersion(incomingVersion)))
        return false;
    for (const RollbackSnapshot &snapshot : existing) {
        if (AppVersion(snapshot.version).isSameVersion(current))
            return false;
    }
    return true;
}

QList<RollbackSnapshot> RollbackPlanner::snapshotsToPrune(const QList<RollbackSnapshot> &snapshots, qsizetype keep)
{
    // Handled first, because subtracting a negative keep below would ask for more entries than the
    // list has.
    if (keep < 0)
        return snapshots;
    QList<RollbackSnapshot> sorted = snapshots;
    std::stable_sort(sorted.begin(), sorted.end(), [](const RollbackSnapshot &a, const RollbackSnapshot &b) {
        return AppVersion(a.version) < AppVersion(b.version);
    });
    if (sorted.size() <= keep)
        return {};
    // Five snapshots with a keep of 2 give the three lowest; a keep of 0 gives all five, sorted.
    return sorted.first(sorted.size() - keep);
}
