#pragma once
// The one place that decides when a downloaded update may replace the running
// application, and the quarantine of versions the owner rolled back from. This build has
// no update machinery yet, so no install is ever held: there is no install handler, no
// status line, and installing now does nothing. The gate input and the quarantine are
// real.

#include "Updates/AppVersion.h"
#include "Updates/UpdateIdleGate.h"

#include <QDateTime>

#include <functional>
#include <mutex>
#include <optional>

class QRVNUpdateCoordinator
{
public:
    QRVNUpdateCoordinator();
    virtual ~QRVNUpdateCoordinator();

    static constexpr const char *quarantineKey = "QRVNQuarantinedVersions";

    // The block that installs the held update and relaunches; empty while nothing is held.
    virtual std::function<void()> installHandler() const;
    // The menu text of the held update; none while nothing is held.
    virtual std::optional<QString> pendingStatusLine() const;
    virtual UpdateGateInput currentGateInput(const QDateTime &now) const;
    // Runs the held install unless host mode runs; nothing while nothing is held.
    virtual void installPendingUpdateNow();

    static UpdateQuarantine loadQuarantine();
    // Blocks the running version (and its build number, where the build has one).
    static void quarantineRunningBuild();

    // Where the gate input comes from; the defaults read this process's state.
    std::function<QList<AgentActivity>()> agentsProvider;
    std::function<qint64()> openReviewPanelsProvider;
    std::function<double()> userIdleProvider;
    std::function<bool()> hostModeRunningProvider;
    UpdateGatePolicy policy;

    // Merges and other work an install must not cut short; changed only under the lock,
    // through a CriticalOperation.
    mutable std::mutex criticalLock;
    qint64 criticalOperations = 0;

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNUpdateCoordinator &shared();
    static void setShared(QRVNUpdateCoordinator *replacement);

protected:
    std::optional<QDateTime> m_pendingSince;
};
