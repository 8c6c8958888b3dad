#pragma once
// The one place that decides when a downloaded update may replace the running
// application: it refuses updates while host mode runs here and versions the owner rolled
// back from, has the rollback store keep the replaced build, holds every install until the
// idle gate opens (re-asked every 30 s) and asks the owner before a relaunch would cut a
// turn short. It also keeps the count of critical operations and the quarantine.
// Main thread, except the critical-operation count.

#include "Updates/AppVersion.h"
#include "Updates/UpdateDriver.h"
#include "Updates/UpdateIdleGate.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QRVNRollbackStore;
class QTimer;

class QRVNUpdateCoordinator : public UpdateDriverDelegate
{
public:
    // Uses the shared rollback store.
    QRVNUpdateCoordinator();
    explicit QRVNUpdateCoordinator(QRVNRollbackStore *store);
    ~QRVNUpdateCoordinator() override;

    static constexpr const char *quarantineKey = "QRVNQuarantinedVersions";
    static constexpr const char *installedByUpdateKey = "QRVNInstalledByUpdateVersion";
    static constexpr const char *errorDomain = "QRVNUpdateCoordinator";
    static constexpr const char *readyNotificationID = "update-ready";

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

    // The driver's questions and notices.
    std::optional<UpdateError> vetUpdate(const UpdateItem &item) override;
    void updateExtracted(const UpdateItem &item) override;
    void updateWillInstall(const UpdateItem &item) override;
    bool installOnQuit(const UpdateItem &item, std::function<void()> installNow) override;
    bool postponeRelaunch(const UpdateItem &item, std::function<void()> resume) override;
    void updateCycleFinished(const std::optional<UpdateError> &error) override;

    // Where the gate input comes from. Until the windowed application installs its own
    // (installWindowedProviders), no agents are listed and the owner counts as at work.
    std::function<QList<AgentActivity>()> agentsProvider;
    std::function<qint64()> openReviewPanelsProvider;
    std::function<double()> userIdleProvider;
    std::function<bool()> hostModeRunningProvider;
    // The restart question: true for "Wait for a Pause". Unset, the update waits.
    std::function<bool(const QString &version, const UpdateHoldReason &reason)> askToWait;
    // The ready notice; NotificationManager by default.
    std::function<void(const QString &title, const QString &body, const QString &identifier)> notify;
    UpdateGatePolicy policy;
    double pollInterval = 30;

    // The window's agents, the desktop's idle time and the restart alert.
    void installWindowedProviders();
    // The texts of the restart alert, for that hold reason.
    static QString restartAlertText(const QString &version, const UpdateHoldReason &reason);

    std::optional<QString> pendingVersion() const { return m_pendingVersion; }
    std::optional<QDateTime> pendingSince() const { return m_pendingSince; }
    std::optional<UpdateHoldReason> lastHoldReason() const { return m_lastHoldReason; }
    bool announcedPending() const { return m_announcedPending; }
    bool gateTimerRunning() const;

    // Merges and other work an install must not cut short; changed only under the lock,
    // through a CriticalOperation.
    mutable std::mutex criticalLock;
    qint64 criticalOperations = 0;
    void beginCriticalOperation();
    void endCriticalOperation();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNUpdateCoordinator &shared();
    static void setShared(QRVNUpdateCoordinator *replacement);

protected:
    std::optional<QDateTime> m_pendingSince;

private:
    QRVNRollbackStore &store() const;
    void hold(std::function<void()> block, const QString &version);
    void announcePendingUpdateOnce(const QString &version);
    void startGateTimer();
    void stopGateTimer();
    void evaluateGate();
    void logUpdateError(const UpdateError &error, const QString &stage) const;
    std::optional<UpdateHoldReason> decideNow() const;

    QRVNRollbackStore *m_store = nullptr;
    std::unique_ptr<QTimer> m_gateTimer;
    std::function<void()> m_installHandler;
    std::optional<QString> m_pendingVersion;
    std::optional<UpdateHoldReason> m_lastHoldReason;
    bool m_announcedPending = false;
    // Closures scheduled for later hold this weakly.
    std::shared_ptr<QRVNUpdateCoordinator *> m_self;
};
