#pragma once
// Counts, per version, the launches in a row that followed a crashed run, and when a
// build that came through an update has crashed twice or more while an earlier build is
// saved, offers once per launch to put that build back. State: three user-defaults keys.

#include "Platform/DialogPresenter.h"

#include <functional>

class QRVNUpdateHealth
{
public:
    static constexpr const char *crashedVersionKey = "QRVNCrashedLaunchVersion";
    static constexpr const char *crashedCountKey = "QRVNCrashedLaunchCount";

    using Present = std::function<int(const DialogPresenter::Alert &)>;

    virtual ~QRVNUpdateHealth();
    virtual void recordLaunch(bool previousRunCrashed);
    // The shared dialog presenter shows the offer.
    virtual void offerRollbackIfBuildLooksBroken();
    void offerRollbackIfBuildLooksBroken(const Present &present);

    // The count when it belongs to the running version, else 0.
    static qint64 crashedLaunches();
    // The running version is the one an update installed.
    static bool runningVersionCameFromUpdate();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNUpdateHealth &shared();
    static void setShared(QRVNUpdateHealth *replacement);
};
