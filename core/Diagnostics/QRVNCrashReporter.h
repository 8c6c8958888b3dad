#pragma once
// Notices an unclean previous run through a last-run marker: written at launch, removed
// at a clean quit, so a marker found at launch means the run before never quit cleanly.
// A run that dies of a fatal signal also leaves a report in `diagnosticReportsDirectory()`.
// The crash prompt is not in this build yet: nothing is offered.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

struct CrashMarker
{
    QString version;
    QString build;
    QDateTime startedAt;

    // One compact JSON object: "version", "build", "startedAt" (seconds since 1970 with
    // their fraction).
    QByteArray encode() const;
    // Absent unless all three keys are there with the right types.
    static std::optional<CrashMarker> decode(const QByteArray &bytes);
    bool operator==(const CrashMarker &other) const;
};

struct PreviousRun
{
    bool crashed = false;
    std::optional<CrashMarker> marker;    // absent when the marker could not be read or decoded
    std::optional<QDateTime> markerDate;  // the marker file's modification time

    bool operator==(const PreviousRun &other) const;
};

struct CrashSentinel
{
    QString directory;
    QString markerName;

    // This process's: the flavour's application-support folder, named by its bundle identifier.
    static CrashSentinel standard();
    // "last-run-<identifier>.marker", or the legacy "last-run.marker" without one.
    static QString markerNameFor(const std::optional<QString> &bundleIdentifier);

    QString markerPath() const { return directory + QLatin1Char('/') + markerName; }
    void removeLegacyMarker() const;
    PreviousRun previousRun() const;
    // Removes the marker; a missing file or any other failure is ignored.
    void clear() const;
};

class QRVNCrashReporter
{
public:
    explicit QRVNCrashReporter(const CrashSentinel &sentinel = CrashSentinel::standard(),
                               const QDateTime &launchDate = QDateTime::currentDateTimeUtc());
    virtual ~QRVNCrashReporter();
    // Reads the previous run's marker, logs an unclean one, and writes this run's; once.
    virtual void armAtLaunch();
    // `crashed` false until armAtLaunch() has read a marker.
    virtual PreviousRun previous() const;
    virtual void presentPromptIfNeeded();
    // Removes this run's marker at a clean quit.
    virtual void clearSentinel();

    const CrashSentinel &sentinel() const { return m_sentinel; }
    QDateTime launchDate() const { return m_launchDate; }

    // "reports" in the diagnostics folder.
    static QString diagnosticReportsDirectory();
    // Installs the fatal-signal report writer for this run; called by main before it
    // dispatches, in the modes that keep reports. A failure is told on stderr and the
    // run goes on without reports.
    static void installSignalReports();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNCrashReporter &shared();
    static void setShared(QRVNCrashReporter *replacement);

private:
    CrashSentinel m_sentinel;
    QDateTime m_launchDate;
    PreviousRun m_previous;
    bool m_armed = false;
};
