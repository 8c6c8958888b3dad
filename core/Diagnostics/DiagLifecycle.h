#pragma once
// Marks the start and the stop of a windowed or host-mode process in the diagnostics log,
// and at the start sets the background work going: the scan for crash and hang reports
// written since the last scan, and the daily upload.

#include <QString>
#include <QVariantMap>

class DiagLifecycle
{
public:
    virtual ~DiagLifecycle();
    // "app_start" with the build, system and process; then the report scan on the thread
    // pool, and the uploader's start.
    virtual void start();
    // "app_stop" with the reason and the seconds since start; returns once it is on disk.
    virtual void stop(const QString &reason, const QVariantMap &details = {});

    // "host" for the host-side process modes, else "app".
    static QString processKind();
    // Seconds of system uptime, fixed the first time start() or stop() reads it.
    static double launchUptime();

    // The instance in use: a replacement a test set, else the one this build has.
    static DiagLifecycle &shared();
    static void setShared(DiagLifecycle *replacement);
};
