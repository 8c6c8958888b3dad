/*
 * Follows the status folder and hands each new or changed document to the main thread. Starting
 * first takes stock of the files already there, seeding limits from the newest, then sets up an
 * inotify watch whose events merely trigger a scan of the folder. The last seen time of each
 * session decides what is new; that table is touched only on the serial queue. A scan tells the
 * registry of a document before posting its delivery, and a rescan empties the table so that all
 * readable documents are delivered again.
 */
#include "Agent/Limits/ClaudeStatusLineWatcher.h"

#include "Agent/Limits/ClaudeLimitsService.h"
#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Diagnostics/Diag.h"
#include "Platform/AtomicFile.h"
#include "Platform/MainQueue.h"
#include "Platform/RegularFile.h"
#include "Platform/SerialQueue.h"
#include "Platform/UserHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <atomic>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// In seconds: 30 * 86400.
constexpr double thirtyDays = 2592000;

// Constant-initialised, so the sessions may install it while the process starts.
std::atomic<ClaudeStatusLineWatcher::SessionRoute> g_sessionRoute{nullptr};

// stat follows links, so a linked document carries its target's time. The nanoseconds are kept as
// far as LimitsTime can hold them, which lets two writes within one second count as different.
std::optional<LimitsTime> modificationTime(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return LimitsTime(std::chrono::duration_cast<LimitsTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A status document is a few kilobytes. A worker's document is forwarded here while the
// worker may still hold it open and go on writing: one grown past this is not read.
constexpr qint64 kLargestDocument = 1 << 20;

std::optional<QByteArray> readWhole(const QString &path)
{
    // Only a regular file: a FIFO named as a document (or a link to one) would hold the
    // reader in open() until some writer came, at launch the main thread with it.
    const RegularFile::Read read = RegularFile::readAll(path, RegularFile::Links::follow, kLargestDocument + 1);
    if (!read.data)
        return std::nullopt;
    QByteArray data = *read.data;
    // The read asks for one byte more than the limit so that an oversized file can be told apart:
    // 1048576 bytes pass, 1048577 do not.
    if (data.size() > kLargestDocument)
        return std::nullopt;
    return data;
}
}

std::shared_ptr<ClaudeStatusLineWatcher> ClaudeStatusLineWatcher::shared()
{
    // Never released: its queue must not be torn down while the process exits.
    static const auto *watcher = new std::shared_ptr<ClaudeStatusLineWatcher>(std::make_shared<ClaudeStatusLineWatcher>(ClaudeStatusLine::statusDirectory(), ClaudeStatusLineRegistry::shared()));
    return *watcher;
}

// Watches nothing until start. The object must be owned by a shared_ptr by then, because the
// queued work reaches it through weak_from_this.
ClaudeStatusLineWatcher::ClaudeStatusLineWatcher(const QString &directory,
                                                 std::shared_ptr<ClaudeStatusLineRegistry> registry,
                                                 DeliveryHandler onDelivery, SeedHandler onSeedLimits,
                                                 LimitsClock::Now now)
    : m_directory(directory)
    , m_registry(std::move(registry))
    , m_onDelivery(onDelivery ? std::move(onDelivery) : DeliveryHandler(&ClaudeStatusLineWatcher::defaultDelivery))
    , m_onSeedLimits(onSeedLimits ? std::move(onSeedLimits) : SeedHandler(&ClaudeStatusLineWatcher::defaultSeed))
    , m_now(now ? std::move(now) : LimitsClock::Now(&LimitsClock::systemNow))
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("quorvane.claude-statusline")))
{
}

// The notifier lives on the queue's thread and has to be deleted there, before its descriptor is
// closed. The closure takes copies of both, so it does not touch the object.
ClaudeStatusLineWatcher::~ClaudeStatusLineWatcher()
{
    QSocketNotifier *notifier = m_notifier;
    const int fd = m_inotifyFD;
    auto stopWatching = [notifier, fd] {
        delete notifier;
        if (fd >= 0)
            ::close(fd);
    };
    if (m_queue->isCurrent()) {
        // Released by a scan holding the last reference: this thread cannot join itself.
        stopWatching();
        // Taken out of the unique_ptr, which would otherwise destroy the queue on its own thread
        // when the members go.
        SerialQueue *queue = m_queue.release();
        MainQueue::async([queue] { delete queue; });
        return;
    }
    m_queue->sync(stopWatching);
}

bool ClaudeStatusLineWatcher::isWatching() const
{
    return m_inotifyFD >= 0;
}

void ClaudeStatusLineWatcher::start()
{
    // Only the real status folder gets the relay; a watcher on another folder just has that folder
    // made.
    if (QDir(m_directory) == QDir(ClaudeStatusLine::statusDirectory()))
        ClaudeStatusLine::prepare();
    else
        AtomicFile::makeDirs(m_directory, 0700);
    // A repeated start renews the folder and the relay but keeps the existing watch. After a
    // failed watch the descriptor is still -1, so another start tries again.
    if (m_inotifyFD >= 0)
        return;

    takeStockOfLaunchTimeFiles();

    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The relay's rename arrives as IN_MOVED_TO. Writing into an existing document raises none of
    // these events, so writers have to replace the file to be noticed at once.
    const int watch = fd < 0 ? -1
                             : ::inotify_add_watch(fd, QFile::encodeName(m_directory).constData(),
                                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    if (watch < 0) {
        if (fd >= 0)
            ::close(fd);
        Diag::log(DiagLevel::error, QStringLiteral("statusline_unwatched"), QStringLiteral("ClaudeStatusLine"),
                  QStringLiteral("could not watch the status-line relay directory"),
                  {{QStringLiteral("dir"), m_directory}});
        return;
    }
    m_inotifyFD = fd;
    std::weak_ptr<ClaudeStatusLineWatcher> weak = weak_from_this();
    // Built on the queue so that the notifier belongs to that thread and its scans run there.
    // Waiting for it means the notifier exists before start goes on.
    m_queue->sync([this, fd, weak] {
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, m_queue->context());
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_queue->context(), [fd, weak] {
            char buffer[4096];
            // The events are thrown away, since scan lists the folder itself, and a burst costs
            // one scan. They must still be drained or the notifier would fire again at once; the
            // non-blocking descriptor is what ends this loop.
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            if (const std::shared_ptr<ClaudeStatusLineWatcher> self = weak.lock())
                self->scan();
        });
    });
    // Held weakly because this object owns the registry: a strong reference would form a cycle and
    // neither would be freed.
    m_registry->onRescanRequested = [weak] {
        if (const std::shared_ptr<ClaudeStatusLineWatcher> self = weak.lock())
            self->rescan();
    };
    // Documents written between the stock-taking and the watch are taken in here.
    enqueueScan(false);
}

void ClaudeStatusLineWatcher::rescan()
{
    enqueueScan(true);
}

void ClaudeStatusLineWatcher::enqueueScan(bool forgetSeen)
{
    std::weak_ptr<ClaudeStatusLineWatcher> weak = weak_from_this();
    m_queue->async([weak, forgetSeen] {
        const std::shared_ptr<ClaudeStatusLineWatcher> self = weak.lock();
        if (!self)
            return;
        // Cleared in the same queued block as the scan, so no other scan can fill the table in
        // between.
        if (forgetSeen)
            self->m_lastSeen.clear();
        self->scan();
    });
}

QList<ClaudeStatusLineWatcher::StatusFile> ClaudeStatusLineWatcher::listFiles() const
{
    QList<StatusFile> files;
    const QStringList names = QDir(m_directory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString &name : names) {
        // The listing includes hidden files, so dot names are left out here.
        if (!name.endsWith(QLatin1String(".json")) || name.startsWith(QLatin1Char('.')))
            continue;
        // Dropping the 5 characters of ".json" leaves the session id; a name that is no UUID gives
        // a null id and is passed over.
        const QUuid id = QUuid::fromString(QStringView(name).chopped(5));
        if (id.isNull())
            continue;
        const QString path = m_directory + QLatin1Char('/') + name;
        // A file that vanished since the listing has no time and is left out.
        if (const std::optional<LimitsTime> modified = modificationTime(path))
            files.append({id, path, *modified});
    }
    return files;
}

void ClaudeStatusLineWatcher::takeStockOfLaunchTimeFiles()
{
    const LimitsTime now = m_now();
    std::optional<std::pair<AgentLimits, LimitsTime>> newest;
    QHash<QUuid, LimitsTime> seen;
    for (const StatusFile &file : listFiles()) {
        // Files past the age limit are deleted before they are recorded, so they neither seed
        // limits nor count as evidence of a working status line.
        if (LimitsClock::secondsBetween(file.modifiedAt, now) > thirtyDays) {
            QFile::remove(file.path);
            continue;
        }
        // Recorded before reading, so even a document that cannot be parsed counts as evidence,
        // and the scan after start skips it unless its time changes.
        seen.insert(file.sessionID, file.modifiedAt);
        const std::optional<QByteArray> data = readWhole(file.path);
        const std::optional<ClaudeStatusLineSnapshot> snapshot =
            data ? ClaudeStatusLineSnapshot::parse(*data) : std::nullopt;
        if (!snapshot || !snapshot->limits)
            continue;
        // The limits belong to the account and not to a session, so one document, the latest that
        // has any, is enough. On equal times the first one listed stays.
        if (!newest || file.modifiedAt > newest->second)
            newest = std::make_pair(*snapshot->limits, file.modifiedAt);
    }
    m_queue->sync([this, &seen] { m_lastSeen = seen; });
    if (!seen.isEmpty())
        m_registry->noteEvidenceOnDisk();
    if (newest)
        m_onSeedLimits(newest->first, newest->second);
}

// Runs on the queue, as it reads and writes m_lastSeen without a lock.
void ClaudeStatusLineWatcher::scan()
{
    const LimitsTime now = m_now();
    for (const StatusFile &file : listFiles()) {
        // With 10:00 recorded and the clock at 10:05, a file dated 9:59 is skipped. With the clock
        // set back to 9:30, a file dated 9:31 is read, since 10:00 now lies ahead. An equal time
        // is skipped in both cases.
        const auto seen = m_lastSeen.constFind(file.sessionID);
        // A recorded time ahead of the clock means the clock went back since: the
        // document's next writes are dated before it, and are new all the same.
        if (seen != m_lastSeen.constEnd() && file.modifiedAt <= *seen
            && (file.modifiedAt == *seen || *seen <= now))
            continue;
        const std::optional<QByteArray> data = readWhole(file.path);
        if (!data)
            continue;
        std::optional<ClaudeStatusLineSnapshot> snapshot = ClaudeStatusLineSnapshot::parse(*data);
        if (!snapshot)
            continue;
        // Recorded only after a successful parse: a document that was unreadable this time is
        // tried again at the next scan.
        m_lastSeen.insert(file.sessionID, file.modifiedAt);
        // Comes before the delivery is posted, so a handler that asks the registry for a verdict
        // finds this arrival counted.
        m_registry->noteStatusLine(file.sessionID, file.modifiedAt);
        snapshot->transcriptPath = trustedTranscriptPath(snapshot->transcriptPath);
        const Delivery delivery{file.sessionID, *snapshot, file.modifiedAt};
        std::weak_ptr<ClaudeStatusLineWatcher> weak = weak_from_this();
        MainQueue::async([weak, delivery] {
            if (const std::shared_ptr<ClaudeStatusLineWatcher> self = weak.lock())
                self->m_onDelivery(delivery);
        });
    }
}

// Passes a path on only when it lies below the projects folder, and gives it back as it came, not
// in its resolved form.
std::optional<QString> ClaudeStatusLineWatcher::trustedTranscriptPath(const std::optional<QString> &path)
{
    if (!path)
        return std::nullopt;
    const QString projects = QDir::cleanPath(UserHome::path() + QStringLiteral("/.claude/projects"));
    QString candidate = QDir::cleanPath(*path);
    // Empty when the file does not exist yet; the path is then judged by its cleaned text, in
    // which ".." steps are already folded away.
    const QString canonical = QFileInfo(candidate).canonicalFilePath();
    if (!canonical.isEmpty())
        candidate = canonical; // a link inside the folder may point out of it
    // Needed when the projects folder is itself reached through a link, because the candidate was
    // resolved above. The slash in both tests keeps a sibling such as "projects-old" from
    // matching.
    const QString canonicalProjects = QFileInfo(projects).canonicalFilePath();
    if (!candidate.startsWith(projects + QLatin1Char('/'))
        && (canonicalProjects.isEmpty() || !candidate.startsWith(canonicalProjects + QLatin1Char('/'))))
        return std::nullopt;
    return path;
}

void ClaudeStatusLineWatcher::defaultDelivery(const Delivery &delivery)
{
    // Adopted with the document's time, not published: a rescan must not make a closed
    // session's old numbers the fresh limits, nor an older document override a newer one.
    if (delivery.snapshot.limits)
        ClaudeLimitsService::shared()->adoptExternalLimits(*delivery.snapshot.limits, delivery.observedAt, false);
    // Until a route is set the pointer is null, and the document updates only the limits.
    if (const SessionRoute route = g_sessionRoute.load())
        route(delivery.sessionID, delivery.snapshot);
}

void ClaudeStatusLineWatcher::setSessionRoute(SessionRoute route)
{
    g_sessionRoute.store(route);
}

// Narrower than trustedTranscriptPath: the file must also lie in the folder that belongs to this
// working directory, so a session is not given the transcript of another project.
std::optional<QString> ClaudeStatusLineWatcher::sessionTranscriptPath(const std::optional<QString> &path,
                                                                      const QString &workingDirectory)
{
    if (!trustedTranscriptPath(path) || workingDirectory.isEmpty())
        return std::nullopt;
    const QString projects = QDir::cleanPath(UserHome::path() + QStringLiteral("/.claude/projects"));
    // Collects up to four spellings: the working directory as given and resolved, each below the
    // projects folder as given and resolved. Duplicates do no harm.
    QStringList folders{projects + QLatin1Char('/') + ClaudeTranscriptLocator::folderName(workingDirectory)};
    const QString resolvedDirectory = QFileInfo(workingDirectory).canonicalFilePath();
    if (!resolvedDirectory.isEmpty())
        folders << projects + QLatin1Char('/') + ClaudeTranscriptLocator::folderName(resolvedDirectory);
    const QString resolvedProjects = QFileInfo(projects).canonicalFilePath();
    if (!resolvedProjects.isEmpty() && resolvedProjects != projects) {
        // Loops over a copy because the body appends to folders, which could move its elements
        // under the iterator. Cutting off the projects prefix leaves "/" and the folder name.
        for (const QString &folder : QStringList(folders))
            folders << resolvedProjects + folder.mid(projects.size());
    }
    QString candidate = QDir::cleanPath(*path);
    const QString canonical = QFileInfo(candidate).canonicalFilePath();
    if (!canonical.isEmpty())
        candidate = canonical;
    for (const QString &folder : std::as_const(folders)) {
        // The added slash stops folder "p" from accepting a file in "p2".
        if (candidate.startsWith(folder + QLatin1Char('/')))
            return path;
    }
    return std::nullopt;
}

// Called once at most per stock-taking, with the time of the document and not of the launch, so
// old numbers keep their age.
void ClaudeStatusLineWatcher::defaultSeed(const AgentLimits &limits, LimitsTime observedAt)
{
    ClaudeLimitsService::shared()->adoptExternalLimits(limits, observedAt, true);
}
