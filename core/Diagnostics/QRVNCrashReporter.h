#pragma once
// Notices an unclean previous run and offers its crash report once. This build keeps no
// last-run marker yet: every previous run counts as clean and nothing is offered.
// A run that dies of a fatal signal leaves a report in `diagnosticReportsDirectory()`.

#include <QString>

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

    // "reports" in the diagnostics folder.
    static QString diagnosticReportsDirectory();
    // Installs the fatal-signal report writer for this run; called by main before it
    // dispatches, in the modes that keep reports. A failure is told on stderr and the
    // run goes on without reports.
    static void installSignalReports();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNCrashReporter &shared();
    static void setShared(QRVNCrashReporter *replacement);
};
