#include "Diagnostics/QRVNCrashReporter.h"

#include "Diagnostics/CrashReportContent.h"
#include "Diagnostics/CrashReportScanner.h"
#include "Diagnostics/CrashSymbolizer.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagRedactor.h"
#include "Diagnostics/DiagStore.h"
#include "Platform/BuildConstants.h"
#include "Platform/BuildNumber.h"
#include "Platform/FatalSignalReport.h"
#include "Platform/RegularFile.h"
#include "Platform/ReplaceableShared.h"
#include "ProductIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString legacyMarkerName = QStringLiteral("last-run.marker");

QString currentVersion()
{
    const QString version = QString::fromUtf8(BuildConstants::version);
    return version.isEmpty() ? QStringLiteral("0.0.0") : version;
}

QString currentBuild()
{
    const QString build = BuildNumber::text();
    return build.isEmpty() ? QStringLiteral("?") : build;
}

// A record lock over the whole file. Record locks belong to the process, so the
// reporters a test makes side by side in one process never count as each other's runs.
struct flock wholeFile(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// The descriptor is still the file at the path: no clean quit removed it meanwhile.
bool stillNamed(int fd, const QString &path)
{
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
           ::lstat(QFile::encodeName(path).constData(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}
}

QByteArray CrashMarker::encode() const
{
    const QJsonObject object {{QStringLiteral("version"), version},
                              {QStringLiteral("build"), build},
                              {QStringLiteral("startedAt"), double(startedAt.toMSecsSinceEpoch()) / 1000.0}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<CrashMarker> CrashMarker::decode(const QByteArray &bytes)
{
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    const QJsonValue build = object.value(QStringLiteral("build"));
    const QJsonValue startedAt = object.value(QStringLiteral("startedAt"));
    if (!version.isString() || !build.isString() || !startedAt.isDouble())
        return std::nullopt;
    return CrashMarker {version.toString(), build.toString(),
                        QDateTime::fromMSecsSinceEpoch(qint64(startedAt.toDouble() * 1000.0), Qt::UTC)};
}

bool CrashMarker::operator==(const CrashMarker &other) const
{
    return version == other.version && build == other.build && startedAt == other.startedAt;
}

bool PreviousRun::operator==(const PreviousRun &other) const
{
    return crashed == other.crashed && marker == other.marker && markerDate == other.markerDate;
}

CrashSentinel CrashSentinel::standard()
{
    return CrashSentinel {ProductIdentity::current().appSupportDirPath(),
                          markerNameFor(QString::fromUtf8(BuildConstants::bundleId))};
}

QString CrashSentinel::markerNameFor(const std::optional<QString> &bundleIdentifier)
{
    if (!bundleIdentifier || bundleIdentifier->isEmpty())
        return legacyMarkerName;
    return QStringLiteral("last-run-") + *bundleIdentifier + QStringLiteral(".marker");
}

void CrashSentinel::removeLegacyMarker() const
{
    if (markerName != legacyMarkerName)
        ::unlink(QFile::encodeName(directory + QLatin1Char('/') + legacyMarkerName).constData());
}

PreviousRun CrashSentinel::previousRun() const
{
    const QFileInfo info(markerPath());
    if (!info.exists() && !info.isSymLink())
        return PreviousRun {};
    PreviousRun run;
    run.crashed = true;
    const QDateTime modified = info.lastModified().toUTC();
    if (modified.isValid())
        run.markerDate = modified;
    // A link or FIFO planted at the marker's name is not read; the run still counts as crashed.
    const RegularFile::Read read = RegularFile::readAll(markerPath());
    if (read.data)
        run.marker = CrashMarker::decode(*read.data);
    return run;
}

bool CrashSentinel::isHeldByLiveRun() const
{
    const RegularFile::Opened file = RegularFile::open(markerPath(), O_RDONLY);
    if (!file.isOpen())
        return false;
    struct flock probe = wholeFile(F_WRLCK);
    const bool held = ::fcntl(file.fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(file.fd);
    return held;
}

void CrashSentinel::clear() const
{
    ::unlink(QFile::encodeName(markerPath()).constData());
}

QRVNCrashReporter::QRVNCrashReporter(const CrashSentinel &sentinel, const QDateTime &launchDate,
                                     const QString &reportsDirectory)
    : m_sentinel(sentinel)
    , m_launchDate(launchDate)
    , m_reportsDirectory(reportsDirectory.isEmpty() ? diagnosticReportsDirectory() : reportsDirectory)
{
}

QRVNCrashReporter::~QRVNCrashReporter()
{
    if (m_markerFd >= 0)
        ::close(m_markerFd);
}

void QRVNCrashReporter::armAtLaunch()
{
    // Once per process: a second call would read this run's own marker as a crash.
    if (m_armed)
        return;
    m_armed = true;
    m_sentinel.removeLegacyMarker();
    // The marker of an instance still running beside this one tells of no crash.
    const bool besideLiveRun = m_sentinel.isHeldByLiveRun();
    m_previous = besideLiveRun ? PreviousRun {} : m_sentinel.previousRun();
    if (m_previous.crashed) {
        const std::optional<QDateTime> start = m_previous.marker ? std::optional(m_previous.marker->startedAt)
                                                                 : m_previous.markerDate;
        Diag::log(DiagLevel::error, QStringLiteral("unclean_exit"), QStringLiteral("CrashMonitor"),
                  QStringLiteral("the previous run ended without a clean shutdown"),
                  {{QStringLiteral("previous_version"),
                    m_previous.marker ? m_previous.marker->version : QStringLiteral("unknown")},
                   {QStringLiteral("previous_build"),
                    m_previous.marker ? m_previous.marker->build : QStringLiteral("unknown")},
                   {QStringLiteral("previous_start"), start ? DiagEvent::formatTimestamp(*start) : QString()}});
    }
    const CrashMarker marker {currentVersion(), currentBuild(), m_launchDate};
    QDir().mkpath(m_sentinel.directory);
    // The live run's marker stays as it is; this run shares it, so that it outlives
    // whichever of the two quits first.
    bool write = !besideLiveRun;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Replaced in place; a link planted at the name is refused rather than written through.
        const RegularFile::Opened file = RegularFile::open(m_sentinel.markerPath(), O_RDWR | O_CREAT);
        if (!file.isOpen())
            return;
        // Shared, and held until the clean quit or the process's end: a later launch
        // finds it held exactly while this run goes on.
        struct flock shared = wholeFile(F_RDLCK);
        int locked = -1;
        do
            locked = ::fcntl(file.fd, F_SETLKW, &shared);
        while (locked != 0 && errno == EINTR);
        if (locked == 0 && !stillNamed(file.fd, m_sentinel.markerPath())) {
            // The run beside this one quit and removed the marker meanwhile: a new one.
            ::close(file.fd);
            write = true;
            continue;
        }
        // An empty marker tells nothing of the run beside, which may have quit between
        // the look and the open, leaving this run a marker of its own making.
        struct stat status {};
        if (!write && ::fstat(file.fd, &status) == 0 && status.st_size == 0)
            write = true;
        if (write && ::ftruncate(file.fd, 0) == 0) {
            const QByteArray bytes = marker.encode();
            qsizetype written = 0;
            while (written < bytes.size()) {
                const ssize_t n = ::pwrite(file.fd, bytes.constData() + written, size_t(bytes.size() - written), written);
                if (n <= 0 && errno != EINTR)
                    break;
                if (n > 0)
                    written += n;
            }
        }
        m_markerFd = file.fd;
        m_markerLocked = locked == 0;
        return;
    }
}

PreviousRun QRVNCrashReporter::previous() const
{
    return m_previous;
}

void QRVNCrashReporter::presentPromptIfNeeded()
{
    if (m_hasPresented || !m_previous.crashed)
        return;
    m_hasPresented = true;
    // Naming a report's frames runs a tool over the crashed build: the texts are gathered
    // on a pool thread and shown from the main thread.
    QThreadPool::globalInstance()->start(
        [previous = m_previous, launchDate = m_launchDate, reports = m_reportsDirectory] {
            const CrashPrompt prompt = gather(previous, launchDate, reports);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [prompt] {
                    if (promptPresenter())
                        promptPresenter()(prompt.message, prompt.context);
                },
                Qt::QueuedConnection);
        });
}

std::optional<CrashPrompt> QRVNCrashReporter::takePrompt()
{
    if (m_hasPresented || !m_previous.crashed)
        return std::nullopt;
    m_hasPresented = true;
    return gather(m_previous, m_launchDate, m_reportsDirectory);
}

CrashPrompt QRVNCrashReporter::gather(const PreviousRun &previous, const QDateTime &launchDate,
                                      const QString &reportsDirectory)
{
    const std::optional<CrashMarker> &marker = previous.marker;
    // Without a marker the reports count from the marker file's date, else from this
    // launch, so no report older than the crashed run is taken for it.
    const QDateTime since = marker ? marker->startedAt : previous.markerDate.value_or(launchDate);
    const QString appName = ProductIdentity::current().appName;
    // A report's head leaves the machine: the owner's home, other users' names and
    // secret-looking values go, as in every diagnostics text.
    const auto cleaned = [](const QString &text) {
        return DiagRedactor::clean(CrashReportContent::cutLongLines(text), DiagRedactor::home(), true, std::nullopt);
    };

    std::optional<double> uptime;
    std::optional<QString> ipsName;
    std::optional<QString> ipsHead;
    std::optional<QString> hangName;
    std::optional<QString> hangHead;
    const auto uptimeOf = [&marker](const QString &path) -> std::optional<double> {
        const QDateTime modified = QFileInfo(path).lastModified();
        if (!marker || !modified.isValid())
            return std::nullopt;
        return double(marker->startedAt.msecsTo(modified)) / 1000.0;
    };
    if (const std::optional<QString> ips = CrashReportScanner::newestFile(
            reportsDirectory, since, [&](const QString &name) { return CrashReportScanner::isCrashReportName(name, appName); })) {
        ipsName = QFileInfo(*ips).fileName();
        // The launch's scan names it too; whichever comes first does it, once.
        CrashSymbolizer::symboliseFile(*ips);
        if (const std::optional<QString> text = CrashReportScanner::readText(*ips))
            ipsHead = cleaned(CrashReportContent::firstLines(*text, CrashReportContent::crashReportHeadLines));
        uptime = uptimeOf(*ips);
    }
    if (const std::optional<QString> hang = CrashReportScanner::newestFile(
            reportsDirectory, since, [&](const QString &name) { return CrashReportScanner::isHangReportName(name, appName); })) {
        hangName = QFileInfo(*hang).fileName();
        if (const std::optional<QString> text = CrashReportScanner::readText(*hang))
            hangHead = cleaned(CrashReportContent::hangHead(*text, CrashReportContent::hangReportHeadLines));
        if (!uptime)
            uptime = uptimeOf(*hang);
    }
    return CrashPrompt {CrashReportContent::message(marker),
                        CrashReportContent::context(marker, uptime, ipsName, ipsHead, hangName, hangHead)};
}

QRVNCrashReporter::PromptPresenter &QRVNCrashReporter::promptPresenter()
{
    static PromptPresenter presenter;
    return presenter;
}

void QRVNCrashReporter::setPromptPresenter(PromptPresenter presenter)
{
    promptPresenter() = std::move(presenter);
}

void QRVNCrashReporter::clearSentinel()
{
    if (m_markerFd < 0) {
        m_sentinel.clear();
        return;
    }
    // Taking the lock whole succeeds only when no other run shares the marker.
    struct flock alone = wholeFile(F_WRLCK);
    const bool shared = m_markerLocked && ::fcntl(m_markerFd, F_SETLK, &alone) != 0 &&
                        (errno == EAGAIN || errno == EACCES);
    if (!shared)
        m_sentinel.clear();
    ::close(m_markerFd);
    m_markerFd = -1;
    m_markerLocked = false;
}

QString QRVNCrashReporter::diagnosticReportsDirectory()
{
    return DiagStore::defaultDirectory() + QStringLiteral("/reports");
}

void QRVNCrashReporter::installSignalReports()
{
    FatalSignalReport::Header header;
    header.appName = ProductIdentity::current().appName;
    header.version = currentVersion();
    header.build = currentBuild();
    QString error;
    if (!FatalSignalReport::install(diagnosticReportsDirectory(), header, &error))
        std::fprintf(stderr, "quorvane: no crash reports for this run: %s\n", qPrintable(error));
}

QRVNCrashReporter &QRVNCrashReporter::shared()
{
    return ReplaceableShared<QRVNCrashReporter>::get();
}

void QRVNCrashReporter::setShared(QRVNCrashReporter *replacement)
{
    ReplaceableShared<QRVNCrashReporter>::set(replacement);
}
