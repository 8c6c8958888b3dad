#pragma once
// Counts crashed launches of an updated build and offers a rollback when it keeps
// crashing. This build installs no updates yet, so there is nothing to count or offer.


class QRVNUpdateHealth
{
public:
    virtual ~QRVNUpdateHealth();
    virtual void recordLaunch(bool previousRunCrashed);
    virtual void offerRollbackIfBuildLooksBroken();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNUpdateHealth &shared();
    static void setShared(QRVNUpdateHealth *replacement);
};
