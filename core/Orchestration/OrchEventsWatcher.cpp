/*
 * Watches the marker folder and turns markers into turn-finish notices for the host that holds the
 * session. start() first takes stock of the markers already there and holds them, then opens the
 * inotify watch, whose events run scan() on a serial queue. Held markers wait for
 * deliverPendingAfterRestore(), which gathers the live session ids on the main thread and passes
 * them to settle() on the queue. The held list and its deadline are used on that queue, hosts and
 * sessions on the main thread; both paths end in deliverTurnFinished().
 */
#include "Orchestration/OrchEventsWatcher.h"

#include "Diagnostics/Diag.h"
#include "Orchestration/OrchEventTriage.h"
#include "Orchestration/OrchEvents.h"
#include "Orchestration/OrchTrace.h"
#include "Orchestration/OrchestrationHost.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Orchestration/SandboxOutbox.h"
#include "Platform/AtomicFile.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "Session.h"
#include "SessionManager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <chrono>
#include <cerrno>
#include <cmath>

#include <sys/inotify.h>
#include <unistd.h>

namespace {
const QString kWatcherSubsystem = QStringLiteral("Orchestration");

// Hidden and System bring in dot files and broken links too, so odd leftovers are seen and can be
// cleared as junk.
QStringList listing(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Unsorted);
}
}

const std::shared_ptr<OrchEventsWatcher> &OrchEventsWatcher::shared()
{
    // Never destroyed: its queue's thread must not be joined after the application is gone.
    static const auto *watcher = new std::shared_ptr<OrchEventsWatcher>(make());
    return *watcher;
}

std::shared_ptr<OrchEventsWatcher> OrchEventsWatcher::make(Options options)
{
    return std::shared_ptr<OrchEventsWatcher>(new OrchEventsWatcher(std::move(options)));
}

OrchEventsWatcher::OrchEventsWatcher(Options options)
    : m_options(std::move(options))
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("quorvane.orch-events")))
{
    // The default scheduler runs its work on the main queue and rounds to whole milliseconds: 1.5
    // seconds becomes 1500.
    if (!m_options.scheduler) {
        m_options.scheduler = [](double seconds, std::function<void()> work) {
            MainQueue::asyncAfter(int(std::lround(seconds * 1000)), std::move(work));
        };
    }
    // A steady clock, so a change of the system time neither shortens nor stretches the hold.
    if (!m_options.clock) {
        m_options.clock = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
}

OrchEventsWatcher::~OrchEventsWatcher()
{
    // The notifier goes before its descriptor is closed, and on the queue's thread where it was
    // made. Both steps also hold when start() never ran or failed: the pointer is then null and
    // the descriptor negative.
    auto teardown = [this] {
        delete m_notifier;
        m_notifier = nullptr;
        if (m_dirFD >= 0)
            ::close(m_dirFD);
        m_dirFD = -1;
    };
    if (m_queue->isCurrent()) {
        // The last reference went in a block on our own queue: the queue cannot join its
        // own thread, so the main thread ends it.
        teardown();
        SerialQueue *queue = m_queue.release();
        MainQueue::async([queue] { delete queue; });
        return;
    }
    m_queue->sync(teardown);
}

QString OrchEventsWatcher::directory() const
{
    return m_options.directory.value_or(OrchEvents::eventsDirectory());
}

QString OrchEventsWatcher::markerPath(const QUuid &id) const
{
    return directory() + QLatin1Char('/') + OrchEvents::canonicalName(id);
}

// Scans run on this same serial queue, so none is in progress while fn runs; the caller waits
// until fn has returned.
void OrchEventsWatcher::runBetweenScans(const std::function<void()> &fn)
{
    m_queue->sync(fn);
}

// Once the watch is open, a further call only makes sure the folder exists. After a failed watch
// m_started stays false, so a later call takes stock again and retries.
void OrchEventsWatcher::start()
{
    const QString dir = directory();
    AtomicFile::makeDirs(dir, 0700);
    if (m_started)
        return;
    // Must come before the first scan, which would otherwise relay old markers at once, while
    // their sessions may not be restored yet.
    takeStockOfLaunchTimeEvents();

    // inotify in place of a directory event source: creations, moves in and touches of
    // an existing marker (a worker finishing again) all wake the watcher.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0
        && ::inotify_add_watch(fd, QFile::encodeName(dir).constData(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR)
               < 0) {
        // Saved before close(), which may overwrite errno.
        error = errno;
        ::close(fd);
    }
    if (error != 0) {
        OrchTrace::log(QStringLiteral("could not open events dir for watching: ") + dir);
        Diag::log(DiagLevel::error, QStringLiteral("orch_events_unwatched"), kWatcherSubsystem,
                  QStringLiteral("could not watch the worker events directory \u2014 crowns will not hear workers "
                                 "finish"),
                  {{QStringLiteral("dir"), dir}, {QStringLiteral("errno"), QString::number(error)}});
        return;
    }
    m_started = true;
    const std::weak_ptr<OrchEventsWatcher> weak = weak_from_this();
    // A QSocketNotifier belongs to the thread that creates it, so it is made inside the queue; as
    // the connection's context object it also makes the handler run there. The weak pointer keeps
    // the handler from holding the watcher alive.
    m_queue->sync([this, fd, weak] {
        m_dirFD = fd;
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [weak] {
            if (const auto self = weak.lock()) {
                self->drainNotifications();
                self->scan();
            }
        });
    });
    // Markers made between the stock-taking and the watch are seen by this first scan.
    m_queue->async([weak] {
        if (const auto self = weak.lock())
            self->scan();
    });
}

// The events' contents are not used, since scan() lists the whole folder. They must still be read,
// or the notifier would fire again at once; the descriptor is non-blocking, so the loop ends when
// nothing is left. Draining before the scan means a marker that arrives later raises a new event.
void OrchEventsWatcher::drainNotifications()
{
    char buffer[4096];
    while (m_dirFD >= 0 && ::read(m_dirFD, buffer, sizeof buffer) > 0) {
    }
}

void OrchEventsWatcher::takeStockOfLaunchTimeEvents()
{
    const QString dir = directory();
    const QStringList all = listing(dir);
    const OrchEventTriage::Triage found = OrchEventTriage::triage(all);
    for (const QString &junk : found.junk)
        QFile::remove(dir + QLatin1Char('/') + junk);

    QHash<QUuid, QString> names;
    for (const QString &name : all) {
        if (const auto id = OrchEventTriage::markerID(name))
            names.insert(*id, name);
    }
    // Read before the timer below is set, so that the deadline has normally passed when the
    // timer's call reaches settle().
    const double deadline = m_options.clock() + holdSeconds;
    m_queue->sync([this, &found, &names, deadline] {
        m_pendingAtLaunch.clear();
        for (const QUuid &id : found.pending) {
            if (!m_pendingAtLaunch.contains(id))
                m_pendingAtLaunch << id;
        }
        m_pendingNames = names;
        m_holdDeadline = deadline;
    });
    if (found.pending.isEmpty())
        return;
    OrchTrace::log(QStringLiteral("holding ") + QString::number(found.pending.size())
                   + QStringLiteral(" event(s) from before this launch"));
    // Markers whose session never comes back are dropped even when no project opens.
    const std::weak_ptr<OrchEventsWatcher> weak = weak_from_this();
    m_options.scheduler(holdSeconds, [weak] {
        if (const auto self = weak.lock())
            self->deliverPendingAfterRestore();
    });
}

void OrchEventsWatcher::scan()
{
    const QString dir = directory();
    if (!QDir(dir).exists())
        return;
    for (const QString &name : listing(dir)) {
        const std::optional<QUuid> id = OrchEventTriage::markerID(name);
        // Held since launch: settle() decides about it. A worker that finishes again during the
        // hold is covered by the same held entry, so it gives one notice.
        if (id && m_pendingAtLaunch.contains(*id))
            continue;
        // A sandboxed worker's marker on its way in: removing it between the outbox's two
        // moves loses that worker's turn-finish for good. One that a process killed between
        // the moves left behind goes once it is as old as any interrupted write's leftover.
        if (!id && SandboxOutbox::isStagedName(name)
            && QFileInfo(dir + QLatin1Char('/') + name).lastModified().secsTo(QDateTime::currentDateTime())
                   < AtomicFile::staleTemporaryAgeSeconds)
            continue;
        if (!id) {
            OrchTrace::log(QStringLiteral("ignoring non-uuid event file: ") + name);
            QFile::remove(dir + QLatin1Char('/') + name);
            continue;
        }
        OrchTrace::log(QStringLiteral("turn-finish event for session ") + OrchEvents::canonicalName(*id));
        const QUuid sessionID = *id;
        // Hosts and sessions belong to the main thread, so only the id crosses over.
        MainQueue::async([sessionID] { deliverTurnFinished(sessionID); });
        QFile::remove(dir + QLatin1Char('/') + name);
    }
}

// Goes to the main thread for the session list and back to the queue for the held list. The strong
// reference keeps the watcher alive across both hops, which is how its last reference can end up
// released on its own queue.
void OrchEventsWatcher::deliverPendingAfterRestore()
{
    const std::shared_ptr<OrchEventsWatcher> self = shared_from_this();
    MainQueue::async([self] {
        QSet<QUuid> live;
        for (OrchestrationHost *host : OrchestrationHosts::all()) {
            if (SessionManager *manager = host->sessionManager()) {
                for (const Session *session : manager->sessions())
                    live.insert(session->id());
            }
        }
        self->m_queue->async([self, live] { self->settle(live); });
    });
}

// May run several times. With A and B held and only A live, a call before the deadline delivers A
// and keeps B; a call after it drops B unless its session has appeared by then.
void OrchEventsWatcher::settle(const QSet<QUuid> &liveIDs)
{
    if (m_pendingAtLaunch.isEmpty())
        return;
    const bool holdExpired = m_options.clock() >= m_holdDeadline;
    const OrchEventTriage::Resolution r = OrchEventTriage::resolve(m_pendingAtLaunch, liveIDs, holdExpired);
    // From here scan() no longer skips the settled ids, so their files must be gone before this
    // block leaves the queue.
    m_pendingAtLaunch = r.keep;
    const QString dir = directory();
    for (const QList<QUuid> *settled : {&r.deliver, &r.drop}) {
        for (const QUuid &id : *settled) {
            // The file keeps the name it was found under; a marker named in lower case
            // left behind would be relayed a second time by the next scan.
            const QString name = m_pendingNames.take(id);
            if (!name.isEmpty())
                QFile::remove(dir + QLatin1Char('/') + name);
            // Also removes a marker written under the canonical name during the hold, which the
            // next scan would relay again. When both names are the same, this second removal finds
            // nothing.
            QFile::remove(markerPath(id));
        }
    }
    for (const QUuid &id : r.drop)
        OrchTrace::log(QStringLiteral("dropping phantom event ") + OrchEvents::canonicalName(id));
    if (!r.drop.isEmpty()) {
        Diag::log(DiagLevel::warning, QStringLiteral("orch_event_dropped"), kWatcherSubsystem,
                  QStringLiteral("worker turn-finish events from before this launch found no session and were "
                                 "dropped"),
                  {{QStringLiteral("count"), QString::number(r.drop.size())}});
    }
    for (const QUuid &id : r.deliver) {
        OrchTrace::log(QStringLiteral("delivering held turn-finish for ") + OrchEvents::canonicalName(id));
        MainQueue::async([id] { deliverTurnFinished(id); });
    }
}

// Runs on the main thread. The session is looked up afresh because it may have closed since the
// marker was read or the live ids were gathered; the notice is then logged and given up, as the
// file is not kept for another try.
void OrchEventsWatcher::deliverTurnFinished(const QUuid &sessionID)
{
    const auto found = OrchestrationHosts::session(sessionID);
    if (!found) {
        OrchTrace::log(QStringLiteral("no live session for turn-finish ") + OrchEvents::canonicalName(sessionID));
        Diag::log(DiagLevel::warning, QStringLiteral("orch_event_unmatched"), kWatcherSubsystem,
                  QStringLiteral("a worker turn-finish event matched no live session"),
                  {{QStringLiteral("session"), OrchEvents::canonicalName(sessionID)}});
        return;
    }
    found->second->notifyOrchestrator(found->first, OrchestratorNotify::Event::turnFinished());
}
