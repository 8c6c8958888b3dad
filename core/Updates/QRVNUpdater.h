#pragma once
// The software-update machinery and its check-for-updates action. This build has none
// yet: starting and checking log that once.

#include <QString>

class QRVNUpdater
{
public:
    virtual ~QRVNUpdater();
    virtual void start();
    virtual void checkForUpdates();
    // The running application's version.
    static QString currentVersion();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNUpdater &shared();
    static void setShared(QRVNUpdater *replacement);
};
