/*
 * Decides on first use whether this build gets a signed update driver or a null one that carries
 * the reason for taking no updates. Both the scheduled start and the manual check go through that
 * one driver, so they cannot disagree about it.
 */
#include "Updates/QRVNUpdater.h"

#include "Platform/InstallLayout.h"
#include "Platform/Relaunch.h"
#include "Platform/ReplaceableShared.h"
#include "ProductIdentity.h"
#include "QRVNAppDelegate.h"
#include "Updates/QRVNRollbackStore.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/SignedUpdateDriver.h"
#include "Updates/UpdateKey.h"

#include <QCoreApplication>

QRVNUpdater::QRVNUpdater() = default;
QRVNUpdater::~QRVNUpdater() = default;

std::optional<QString> QRVNUpdater::unavailableReason()
{
    // The first reason that applies is the one reported, so a development build outside the
    // installation is told that it is a development build.
    if (ProductIdentity::isLocalDevBuild())
        return QStringLiteral("This is a development build (") + currentVersion() +
               QStringLiteral("); it does not update itself. Build or install a release to get updates.");
    const InstallLayout layout = InstallLayout::current();
    if (!layout.runningVersionDir())
        return QStringLiteral("This copy of Quorvane does not run from its per-user installation (") +
               layout.versionsDir() + QStringLiteral("), so it cannot update itself. Install it there to get updates.");
    if (UpdateKey::current().isEmpty())
        return QStringLiteral("This build carries no key to check updates with, so it takes none.");
    return std::nullopt;
}

UpdateDriver &QRVNUpdater::driver()
{
    // The choice is made once and kept for the life of this object; a later change of layout or
    // key does not alter it.
    if (m_driver)
        return *m_driver;
    if (const std::optional<QString> reason = unavailableReason()) {
        m_driver = std::make_unique<NullUpdateDriver>(*reason);
        return *m_driver;
    }
    QRVNUpdateCoordinator &coordinator = QRVNUpdateCoordinator::shared();
    // The providers go in before the driver gets the coordinator as its delegate; until then the
    // idle gate would see no agents.
    coordinator.installWindowedProviders();
    SignedUpdateDriver::Config config;
    config.feedURL = ProductIdentity::current().feedURL;
    config.publicKey = UpdateKey::current();
    config.layout = InstallLayout::current();
    config.currentVersion = currentVersion();
    // The relaunch is requested before quitting, because the process entry acts on it after the
    // event loop ends. Without an application delegate there are no editors to save through it, so
    // a plain quit is enough.
    config.relaunch = [](const QString &executable) {
        Relaunch::request(executable);
        // Editors are saved without asking; the process entry starts the new build.
        if (QRVNAppDelegate *app = QRVNAppDelegate::shared())
            app->quitUnasked();
        else
            QCoreApplication::quit();
    };
    m_driver = std::make_unique<SignedUpdateDriver>(std::move(config), &coordinator);
    return *m_driver;
}

void QRVNUpdater::start()
{
    // Done before the driver starts, so the way back is in place before an update can arrive; it
    // also happens when the driver is the null one.
    QRVNRollbackStore::shared().installScript();
    driver().start();
}

void QRVNUpdater::checkForUpdates()
{
    driver().checkForUpdates();
}

QRVNUpdater &QRVNUpdater::shared()
{
    return ReplaceableShared<QRVNUpdater>::get();
}

void QRVNUpdater::setShared(QRVNUpdater *replacement)
{
    ReplaceableShared<QRVNUpdater>::set(replacement);
}
