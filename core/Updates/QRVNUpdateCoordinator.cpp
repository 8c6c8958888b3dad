#include "Updates/QRVNUpdateCoordinator.h"

#include "Diagnostics/Diag.h"
#include "Host/HostInstanceLock.h"
#include "NotificationManager.h"
#include "Platform/BuildConstants.h"
#include "Platform/ReplaceableShared.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "Updates/QRVNRollbackStore.h"
#include "Updates/QRVNUpdater.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTimer>

namespace {
const QString subsystem = QStringLiteral("Update");

void systemLog(const QString &line)
{
    SystemLog::write(SystemLog::Level::Info, subsystem, line);
}
}

QRVNUpdateCoordinator::QRVNUpdateCoordinator()
    : QRVNUpdateCoordinator(nullptr)
{
}

QRVNUpdateCoordinator::QRVNUpdateCoordinator(QRVNRollbackStore *store)
    : agentsProvider([] { return QList<AgentActivity>(); })
    , openReviewPanelsProvider([] { return qint64(0); })
    // Until the application reads the desktop's idle time, an unknown idle time counts as
    // the owner at work, so it can never let an install interrupt them.
    , userIdleProvider([] { return 0.0; })
    , hostModeRunningProvider(
          [] { return HostInstanceLock::isHostRunning(ProductIdentity::current().configDirPath()); })
    , notify([](const QString &title, const QString &body, const QString &identifier) {
        NotificationManager::shared().sendNotification(title, body, identifier);
    })
    , m_store(store)
    , m_self(std::make_shared<QRVNUpdateCoordinator *>(this))
{
}

QRVNUpdateCoordinator::~QRVNUpdateCoordinator()
{
    m_self.reset();
    stopGateTimer();
}

QRVNRollbackStore &QRVNUpdateCoordinator::store() const
{
    return m_store ? *m_store : QRVNRollbackStore::shared();
}

std::function<void()> QRVNUpdateCoordinator::installHandler() const
{
    return m_installHandler;
}

std::optional<QString> QRVNUpdateCoordinator::pendingStatusLine() const
{
    if (!m_pendingVersion)
        return std::nullopt;
    if (!m_lastHoldReason)
        return QStringLiteral("Update ") + *m_pendingVersion + QStringLiteral(" is ready — installing at the next pause");
    return QStringLiteral("Update ") + *m_pendingVersion + QStringLiteral(" waiting — ") + m_lastHoldReason->summary();
}

UpdateGateInput QRVNUpdateCoordinator::currentGateInput(const QDateTime &now) const
{
    UpdateGateInput input;
    input.agents = agentsProvider();
    {
        std::lock_guard lock(criticalLock);
        input.criticalOperations = criticalOperations;
    }
    input.criticalOperations += openReviewPanelsProvider();
    input.userIdle = userIdleProvider();
    input.pendingSince = m_pendingSince.value_or(now);
    input.now = now;
    input.policy = policy;
    input.hostModeRunning = hostModeRunningProvider();
    return input;
}

std::optional<UpdateHoldReason> QRVNUpdateCoordinator::decideNow() const
{
    return UpdateIdleGate::decide(currentGateInput(QDateTime::currentDateTimeUtc())).hold;
}

void QRVNUpdateCoordinator::installPendingUpdateNow()
{
    if (!m_installHandler)
        return;
    if (hostModeRunningProvider()) {
        systemLog(QStringLiteral("[update] not installing: Quorvane host mode runs on this computer"));
        m_lastHoldReason = UpdateHoldReason{UpdateHoldReason::Kind::hostModeRunning, QString()};
        return;
    }
    const std::function<void()> block = std::move(m_installHandler);
    m_installHandler = nullptr;
    stopGateTimer();
    block();
}

// ---- Holding an install

void QRVNUpdateCoordinator::hold(std::function<void()> block, const QString &version)
{
    m_installHandler = std::move(block);
    m_pendingVersion = version;
    if (!m_pendingSince)
        m_pendingSince = QDateTime::currentDateTimeUtc();
    m_lastHoldReason = decideNow();
    startGateTimer();
    announcePendingUpdateOnce(version);
    // Even an open gate installs only on the next turn, after the notice went out.
    std::weak_ptr<QRVNUpdateCoordinator *> weak = m_self;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak] {
            if (const auto self = weak.lock())
                (*self)->evaluateGate();
        },
        Qt::QueuedConnection);
}

void QRVNUpdateCoordinator::announcePendingUpdateOnce(const QString &version)
{
    if (m_announcedPending)
        return;
    m_announcedPending = true;
    if (notify)
        notify(QStringLiteral("Quorvane ") + version + QStringLiteral(" is ready"),
               QStringLiteral("It will install itself the next time nothing is running. "
                              "Or use Quorvane ▸ Install Update Now."),
               QString::fromLatin1(readyNotificationID));
}

void QRVNUpdateCoordinator::startGateTimer()
{
    if (m_gateTimer)
        return;
    m_gateTimer = std::make_unique<QTimer>();
    m_gateTimer->setInterval(int(pollInterval * 1000));
    // A tolerance of about half the period: the coarse timer allows 5 %, enough here.
    m_gateTimer->setTimerType(Qt::CoarseTimer);
    std::weak_ptr<QRVNUpdateCoordinator *> weak = m_self;
    QObject::connect(m_gateTimer.get(), &QTimer::timeout, [weak] {
        if (const auto self = weak.lock())
            (*self)->evaluateGate();
    });
    m_gateTimer->start();
}

void QRVNUpdateCoordinator::stopGateTimer()
{
    if (!m_gateTimer)
        return;
    m_gateTimer->stop();
    // A tick may be what stops it: the timer goes once control is back in the loop.
    m_gateTimer.release()->deleteLater();
}

bool QRVNUpdateCoordinator::gateTimerRunning() const
{
    return m_gateTimer && m_gateTimer->isActive();
}

void QRVNUpdateCoordinator::evaluateGate()
{
    if (!m_installHandler) {
        stopGateTimer();
        return;
    }
    if (const std::optional<UpdateHoldReason> reason = decideNow()) {
        m_lastHoldReason = reason;
        return;
    }
    m_lastHoldReason.reset();
    systemLog(QStringLiteral("[update] idle gate opened — installing ") + m_pendingVersion.value_or(QStringLiteral("update")));
    installPendingUpdateNow();
}

// ---- The driver's callbacks

std::optional<UpdateError> QRVNUpdateCoordinator::vetUpdate(const UpdateItem &item)
{
    const QString version = item.displayVersion;
    if (hostModeRunningProvider()) {
        systemLog(QStringLiteral("[update] refusing ") + version + QStringLiteral(": Quorvane host mode runs on this computer"));
        Diag::log(DiagLevel::info, QStringLiteral("update_refused"), subsystem,
                  QStringLiteral("update refused: host mode runs on this computer"), {{QStringLiteral("version"), version}});
        return UpdateError{QString::fromLatin1(errorDomain), 2,
                           QStringLiteral("Quorvane host mode runs on this computer from the same app. Updating here would "
                                          "quit the host (the updater quits every running copy of the app to install). "
                                          "Update it from another computer with Remote Hosts ▸ Install / Update Host, or "
                                          "scripts/host-install.sh.")};
    }
    const UpdateQuarantine quarantine = loadQuarantine();
    if (quarantine.allows(version) && quarantine.allows(item.version))
        return std::nullopt;
    systemLog(QStringLiteral("[update] refusing ") + version + QStringLiteral(": rolled back from it"));
    Diag::log(DiagLevel::info, QStringLiteral("update_refused"), subsystem, QStringLiteral("update refused: rolled back from it"),
              {{QStringLiteral("version"), version}});
    return UpdateError{QString::fromLatin1(errorDomain), 1,
                       QStringLiteral("Quorvane ") + version +
                           QStringLiteral(" was rolled back on this computer and will not be installed again.")};
}

void QRVNUpdateCoordinator::updateExtracted(const UpdateItem &item)
{
    // On the main thread, as the driver calls: a copy made in the background could still
    // be running when the install that follows saves the build again.
    (void)store().snapshotCurrentBuild(item.displayVersion);
    UserDefaults::standard().setValue(QString::fromLatin1(installedByUpdateKey), item.displayVersion);
}

void QRVNUpdateCoordinator::updateWillInstall(const UpdateItem &item)
{
    (void)store().snapshotCurrentBuild(item.displayVersion);
    Diag::log(DiagLevel::info, QStringLiteral("update_installing"), subsystem, QStringLiteral("installing an update"),
              {{QStringLiteral("from"), QRVNUpdater::currentVersion()}, {QStringLiteral("to"), item.displayVersion}});
}

bool QRVNUpdateCoordinator::installOnQuit(const UpdateItem &item, std::function<void()> installNow)
{
    hold(std::move(installNow), item.displayVersion);
    return true;
}

QString QRVNUpdateCoordinator::restartAlertText(const QString &version, const UpdateHoldReason &reason)
{
    return QStringLiteral("Quorvane ") + version + QStringLiteral(" is ready, but ") + reason.summary() +
           QStringLiteral(". ") + QStringLiteral("Restarting now ends that turn where it stands.\n\n") +
           QStringLiteral("Quorvane can wait and install it the moment everything goes quiet.");
}

bool QRVNUpdateCoordinator::postponeRelaunch(const UpdateItem &item, std::function<void()> resume)
{
    const std::optional<UpdateHoldReason> reason = decideNow();
    if (!reason)
        return false;
    if (reason->kind == UpdateHoldReason::Kind::hostModeRunning) {
        hold(std::move(resume), item.displayVersion);
        return true;
    }
    const bool wait = askToWait ? askToWait(item.displayVersion, *reason) : true;
    if (!wait)
        return false;
    hold(std::move(resume), item.displayVersion);
    return true;
}

void QRVNUpdateCoordinator::updateCycleFinished(const std::optional<UpdateError> &error)
{
    if (error)
        logUpdateError(*error, QStringLiteral("cycle"));
    if (m_installHandler)
        return;
    m_pendingVersion.reset();
    m_pendingSince.reset();
    m_lastHoldReason.reset();
    m_announcedPending = false;
}

void QRVNUpdateCoordinator::logUpdateError(const UpdateError &error, const QString &stage) const
{
    if (error.domain == QLatin1String(errorDomain))
        return;
    if (error.domain == QLatin1String(UpdateDriver::errorDomain) &&
        (error.code == UpdateDriver::noUpdateFound || error.code == UpdateDriver::installationCancelled))
        return;
    Diag::log(DiagLevel::error, QStringLiteral("update_error"), subsystem,
              QLatin1String(UpdateDriver::name) + QStringLiteral(": ") + error.description,
              {{QStringLiteral("stage"), stage},
               {QStringLiteral("domain"), error.domain},
               {QStringLiteral("code"), QString::number(error.code)}});
}

// ---- Critical operations

void QRVNUpdateCoordinator::beginCriticalOperation()
{
    std::lock_guard lock(criticalLock);
    ++criticalOperations;
}

void QRVNUpdateCoordinator::endCriticalOperation()
{
    std::lock_guard lock(criticalLock);
    // Someone may have reset the count meanwhile; it must never read as less than none.
    if (criticalOperations > 0)
        --criticalOperations;
}

// ---- Quarantine

UpdateQuarantine QRVNUpdateCoordinator::loadQuarantine()
{
    QStringList versions;
    const QJsonValue stored = UserDefaults::standard().value(QString::fromLatin1(quarantineKey));
    for (const QJsonValue &entry : stored.toArray()) {
        if (entry.isString())
            versions << entry.toString();
        else if (entry.isDouble())
            versions << QString::number(entry.toDouble(), 'g', 17);
    }
    return UpdateQuarantine(versions);
}

void QRVNUpdateCoordinator::quarantineRunningBuild()
{
    UpdateQuarantine quarantine = loadQuarantine();
    quarantine.block(QRVNUpdater::currentVersion());
    if (const QString build = QString::fromUtf8(BuildConstants::buildNumber); !build.isEmpty())
        quarantine.block(build);
    UserDefaults::standard().setValue(QString::fromLatin1(quarantineKey),
                                      QJsonArray::fromStringList(quarantine.versions));
}

QRVNUpdateCoordinator &QRVNUpdateCoordinator::shared()
{
    return ReplaceableShared<QRVNUpdateCoordinator>::get();
}

void QRVNUpdateCoordinator::setShared(QRVNUpdateCoordinator *replacement)
{
    ReplaceableShared<QRVNUpdateCoordinator>::set(replacement);
}
