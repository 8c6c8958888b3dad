#pragma once
// Which saved build a rollback goes to. Pure: the caller passes the store's snapshots,
// the running version and the quarantine.

#include "Updates/AppVersion.h"
#include "Updates/RollbackSnapshot.h"

#include <QList>

#include <optional>

namespace RollbackPlanner {
// The highest snapshot strictly older than the running version that the quarantine
// allows; of equal versions the first listed. None: nothing to offer.
std::optional<RollbackSnapshot> chooseTarget(const QList<RollbackSnapshot> &snapshots,
                                             const QString &currentVersion, const UpdateQuarantine &quarantine);
// Only an update to a higher version saves the running build, and only when no copy of
// the running version exists yet.
bool shouldSnapshot(const QString &currentVersion, const QString &incomingVersion,
                    const QList<RollbackSnapshot> &existing);
// The lowest versions, lowest first, so that `keep` remain; a negative keep drops all of
// them in their given order.
QList<RollbackSnapshot> snapshotsToPrune(const QList<RollbackSnapshot> &snapshots, qsizetype keep);
}
