#pragma once
// Notices an unclean previous run through a last-run marker: written at launch, removed
// at a clean quit, so a marker found at launch means the run before never quit cleanly.
// A run that dies of a fatal signal also leaves a report in `diagnosticReportsDirectory()`.
// A few seconds after a launch that found a marker, the owner is offered, once, the exact
// text of a report of that run to send.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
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
    // True while another process holds the marker's lock: a second windowed instance
    // (nothing stops one from starting) finds the first's marker, and that run is still
    // going, not crashed. Changes nothing on disk.
    bool isHeldByLiveRun() const;
    // Removes the marker; a missing file or any other failure is ignored.
    void clear() const;
};

// What the crash prompt shows and sends.
struct CrashPrompt
{
    QString message;
    QString context;
};

class QRVNCrashReporter
{
public:
    // An empty reportsDirectory means diagnosticReportsDirectory().
    explicit QRVNCrashReporter(const CrashSentinel &sentinel = CrashSentinel::standard(),
                               const QDateTime &launchDate = QDateTime::currentDateTimeUtc(),
                               const QString &reportsDirectory = QString());
    virtual ~QRVNCrashReporter();
    QRVNCrashReporter(const QRVNCrashReporter &) = delete;
    QRVNCrashReporter &operator=(const QRVNCrashReporter &) = delete;
    // Reads the previous run's marker, logs an unclean one, and writes this run's; once.
    virtual void armAtLaunch();
    // `crashed` false until armAtLaunch() has read a marker.
    virtual PreviousRun previous() const;
    // After an unclean previous run, once per process: gathers the prompt's texts on a
    // pool thread (the crash report's frames are named first) and hands them to the
    // prompt presenter on the main thread. Called on the main thread.
    virtual void presentPromptIfNeeded();
    // The gathering alone, on the calling thread: none after a clean previous run or when
    // already taken. The report heads come out cleaned of home paths and secret-looking
    // values, the crash report's frames named.
    std::optional<CrashPrompt> takePrompt();
    bool hasPresented() const { return m_hasPresented; }
    // Removes this run's marker at a clean quit, unless another instance still runs
    // beside this one: the marker is then left for it to clear.
    virtual void clearSentinel();

    const CrashSentinel &sentinel() const { return m_sentinel; }
    QDateTime launchDate() const { return m_launchDate; }

    // "reports" in the diagnostics folder.
    static QString diagnosticReportsDirectory();
    // Where this reporter looks for the previous run's reports.
    QString reportsDirectory() const { return m_reportsDirectory; }

    // Shows the prompt; the window lives above this library, so the application sets it.
    using PromptPresenter = std::function<void(const QString &message, const QString &context)>;
    static void setPromptPresenter(PromptPresenter presenter);
    // Installs the fatal-signal report writer for this run; called by main before it
    // dispatches, in the modes that keep reports. A failure is told on stderr and the
    // run goes on without reports.
    static void installSignalReports();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNCrashReporter &shared();
    static void setShared(QRVNCrashReporter *replacement);

private:
    static PromptPresenter &promptPresenter();
    static CrashPrompt gather(const PreviousRun &previous, const QDateTime &launchDate, const QString &reportsDirectory);

    CrashSentinel m_sentinel;
    QDateTime m_launchDate;
    QString m_reportsDirectory;
    PreviousRun m_previous;
    // This run's marker, kept open with a shared lock on it while the run lasts.
    int m_markerFd = -1;
    bool m_markerLocked = false;
    bool m_armed = false;
    bool m_hasPresented = false;
};
