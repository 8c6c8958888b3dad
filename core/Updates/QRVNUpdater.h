#pragma once
// Owns the update driver of this build and its check-for-updates action. A build of the
// per-user installation that carries an update key takes signed updates from its flavour's
// feed; a development build, a build running from anywhere else or one without a key takes
// none, and its check says which.

#include <QString>

#include <memory>
#include <optional>

class UpdateDriver;

class QRVNUpdater
{
public:
    QRVNUpdater();
    virtual ~QRVNUpdater();
    // Installs the rollback script and starts the driver's schedule.
    virtual void start();
    virtual void checkForUpdates();
    // The running application's version.
    static QString currentVersion();
    // Why this build takes no updates; none when it does.
    static std::optional<QString> unavailableReason();

    UpdateDriver &driver();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNUpdater &shared();
    static void setShared(QRVNUpdater *replacement);

private:
    std::unique_ptr<UpdateDriver> m_driver;
};
