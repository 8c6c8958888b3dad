#pragma once
// Notices an unclean previous run and offers its crash report once. This build keeps no
// last-run marker yet: every previous run counts as clean and nothing is offered.


class QRVNCrashReporter
{
public:
    virtual ~QRVNCrashReporter();
    // Reads the previous run's marker and writes this run's.
    virtual void armAtLaunch();
    virtual bool previousRunCrashed() const;
    virtual void presentPromptIfNeeded();
    // Removes this run's marker at a clean quit.
    virtual void clearSentinel();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNCrashReporter &shared();
    static void setShared(QRVNCrashReporter *replacement);
};
