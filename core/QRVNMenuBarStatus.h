#pragma once
// The tray item summarising every window's sessions. This build has none yet: starting
// logs that once.


class QRVNMenuBarStatus
{
public:
    virtual ~QRVNMenuBarStatus();
    virtual void start();
    virtual void stop();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNMenuBarStatus &shared();
    static void setShared(QRVNMenuBarStatus *replacement);
};
