/*
 * Keeps a streak of crashed runs in user defaults and turns it into a rollback offer. The count is
 * stored beside the version it belongs to, so a streak left by another build reads as none. The
 * offer joins that streak with the coordinator's installed-by-update mark and the target
 * RollbackPlanner picks from the store's snapshots. Record the launch before making the offer, or
 * the latest crash is missing from the count.
 */
#include "Updates/QRVNUpdateHealth.h"

#include "Host/HostProtocol.h"
#include "Platform/ReplaceableShared.h"
#include "Platform/UserDefaults.h"
#include "ShellQuote.h"
#include "Updates/QRVNRollbackStore.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/QRVNUpdater.h"
#include "Updates/RollbackPlanner.h"
#include "Updates/UpdateDialogs.h"

namespace {
QString key(const char *name)
{
    return QString::fromLatin1(name);
}

std::optional<QString> storedVersion()
{
    const QJsonValue value = UserDefaults::standard().value(key(QRVNUpdateHealth::crashedVersionKey));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

qint64 storedCount()
{
    // A value that yields no integer, such as one never written, counts as 0.
    const QJsonValue value = UserDefaults::standard().value(key(QRVNUpdateHealth::crashedCountKey));
    return HostProtocol::integer(value).value_or(0);
}
}

QRVNUpdateHealth::~QRVNUpdateHealth() = default;

void QRVNUpdateHealth::recordLaunch(bool previousRunCrashed)
{
    const QString running = QRVNUpdater::currentVersion();
    const std::optional<QString> version = storedVersion();
    qint64 count = 0;
    // A previous run that did not crash resets the streak to 0. A crash extends it only while the
    // stored version is the running one: with 1 stored for this version it becomes 2, enough for
    // the offer, while under another stored version it starts again at 1. The lower bound keeps a
    // negative stored count from swallowing new crashes.
    if (previousRunCrashed)
        count = version == running ? std::max<qint64>(storedCount(), 0) + 1 : 1;
    UserDefaults &defaults = UserDefaults::standard();
    defaults.setValue(key(crashedCountKey), double(count));
    defaults.setValue(key(crashedVersionKey), running);
}

qint64 QRVNUpdateHealth::crashedLaunches()
{
    return storedVersion() == QRVNUpdater::currentVersion() ? storedCount() : 0;
}

bool QRVNUpdateHealth::runningVersionCameFromUpdate()
{
    const QJsonValue value = UserDefaults::standard().value(key(QRVNUpdateCoordinator::installedByUpdateKey));
    return value.isString() && value.toString() == QRVNUpdater::currentVersion();
}

void QRVNUpdateHealth::offerRollbackIfBuildLooksBroken()
{
    offerRollbackIfBuildLooksBroken([](const DialogPresenter::Alert &alert) { return DialogPresenter::shared().runAlert(alert); });
}

void QRVNUpdateHealth::offerRollbackIfBuildLooksBroken(const Present &present)
{
    QRVNRollbackStore &store = QRVNRollbackStore::shared();
    const QString running = QRVNUpdater::currentVersion();
    // Without an older snapshot that the quarantine allows there is nothing to go back to, so the
    // crash count alone never raises the alert.
    const std::optional<RollbackSnapshot> target =
        RollbackPlanner::chooseTarget(store.availableSnapshots(), running, QRVNUpdateCoordinator::loadQuarantine());
    const qint64 crashes = crashedLaunches();
    if (!target || !runningVersionCameFromUpdate() || crashes < 2)
        return;

    DialogPresenter::Alert alert;
    alert.style = DialogPresenter::Style::critical;
    alert.message = QStringLiteral("Quorvane ") + running + QStringLiteral(" keeps crashing");
    alert.informativeText = QStringLiteral("It has failed to run ") + QString::number(crashes) +
                            QStringLiteral(" times since it was installed. ") + QStringLiteral("Quorvane ") +
                            target->version + QStringLiteral(" is still saved on this computer and can be put back.\n\n") +
                            QStringLiteral("If this build ever stops starting altogether, run this in a terminal:\n") +
                            ShellQuote::readable(store.scriptPath());
    alert.buttons = {QStringLiteral("Roll Back to ") + target->version, QStringLiteral("Keep This Version")};
    alert.cancelButton = 1;
    // Index 0 is the rollback button; every other answer keeps the build. Keeping writes nothing,
    // so the streak stands and a further crashed run brings the offer back at the next launch that
    // asks.
    if (present(alert) != 0)
        return;
    // Blocked before the rollback is launched, so that the build being left is already refused as
    // an update once the older one runs.
    QRVNUpdateCoordinator::quarantineRunningBuild();
    // The owner chose to go back from a build that keeps crashing: a rollback that did not
    // start must say so, or the broken build simply goes on.
    if (!store.launchRollback(*target, false))
        present(UpdateDialogs::rollbackNotStarted(store.scriptPath(), target->version));
}

QRVNUpdateHealth &QRVNUpdateHealth::shared()
{
    return ReplaceableShared<QRVNUpdateHealth>::get();
}

void QRVNUpdateHealth::setShared(QRVNUpdateHealth *replacement)
{
    ReplaceableShared<QRVNUpdateHealth>::set(replacement);
}
