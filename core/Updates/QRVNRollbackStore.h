#pragma once
// The saved copies of replaced builds and the rollback script. This build saves none
// yet: there is nothing to roll back to, and a rollback never starts.

#include "Updates/RollbackSnapshot.h"

#include <QList>
#include <QString>

class QRVNRollbackStore
{
public:
    virtual ~QRVNRollbackStore();
    using Snapshot = RollbackSnapshot;
    // The "Rollback" folder in the application-support folder; "quorvane-rollback.sh" lives there.
    virtual QString directory() const;
    virtual void installScript();
    virtual QList<Snapshot> availableSnapshots() const;
    // Whether the rollback could be started.
    virtual bool launchRollback(const Snapshot &snapshot, bool withPreferences);

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNRollbackStore &shared();
    static void setShared(QRVNRollbackStore *replacement);
};
