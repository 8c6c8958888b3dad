#include "Updates/QRVNUpdateCoordinator.h"

#include "Host/HostInstanceLock.h"
#include "Platform/ReplaceableShared.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "Updates/QRVNUpdater.h"

#include <QJsonArray>

QRVNUpdateCoordinator::QRVNUpdateCoordinator()
    // No window lists its agents to the coordinator yet.
    : agentsProvider([] { return QList<AgentActivity>(); })
    , openReviewPanelsProvider([] { return qint64(0); })
    // The desktop's idle time is not read here; an unknown idle time counts as the owner
    // at work, so it can never let an install interrupt them.
    , userIdleProvider([] { return 0.0; })
    , hostModeRunningProvider(
          [] { return HostInstanceLock::isHostRunning(ProductIdentity::current().configDirPath()); })
{
}

QRVNUpdateCoordinator::~QRVNUpdateCoordinator() = default;

std::function<void()> QRVNUpdateCoordinator::installHandler() const
{
    return {};
}

std::optional<QString> QRVNUpdateCoordinator::pendingStatusLine() const
{
    return std::nullopt;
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

void QRVNUpdateCoordinator::installPendingUpdateNow()
{
    // Nothing is ever held in this build, so there is nothing to install.
}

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
    // Our builds carry no separate build number, so only the version is blocked.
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
