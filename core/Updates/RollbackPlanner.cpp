#include "Updates/RollbackPlanner.h"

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
        if (!best || AppVersion(best->version) < version)
            best = snapshot;
    }
    return best;
}
