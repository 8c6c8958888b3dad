/*
 * Keeps one watch per open project while a client is connected, and turns raw folder events into
 * messages for clients. reconcile creates and drops the watches. An event batch goes through
 * changed, which tells each client about its own folders and then schedules a rescan. The rescan
 * runs on the thread pool and returns to the main thread, where publish broadcasts only what
 * differs from the last payload recorded in the watch. Answers given directly to clients update
 * that same record, so a later rescan doesn't repeat them. The map owns the watches; timers, scans
 * and event callbacks hold weak pointers, so dropping a watch makes its pending work do nothing.
 */
#include "Host/HostWorkspace.h"

#include "Diagnostics/Diag.h"
#include "Host/HostPaths.h"
#include "Host/HostProtocol.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>

namespace {
// Reads whole milliseconds and returns seconds: "250" gives 0.25 and "0" gives no delay. An unset,
// non-numeric or negative value leaves the fallback.
double secondsFromEnvironment(const char *name, double fallback)
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue(name, &ok);
    return ok && ms >= 0 ? ms / 1000.0 : fallback;
}

// A set's iteration order is arbitrary, so sorting gives equal sets the same array.
QJsonArray sortedArray(const QSet<QString> &set)
{
    QStringList sorted(set.cbegin(), set.cend());
    std::sort(sorted.begin(), sorted.end());
    return QJsonArray::fromStringList(sorted);
}
} // namespace

struct HostWorkspace::Watch
{
    struct Client
    {
        std::weak_ptr<HostPeer> peer;
        QSet<QString> dirs;
    };
    QString root;     // as opened: the key and every event's "project"
    QString realRoot; // where the events come from
    std::unique_ptr<PathEventsWatcher> watcher;
    // The raw pointer is only a lookup key and is never dereferenced; the weak pointer in the
    // value tells whether the client still exists.
    QHash<const HostPeer *, Client> dirs;
    // Empty until something is published or answered, so the first rescan result after that counts
    // as a change.
    std::optional<QJsonObject> lastWorktrees;
    std::optional<QJsonObject> lastGit;
    // At most one rescan is waiting or running per watch: scheduled covers the delay, running the
    // scan itself, and again remembers changes that arrive during the scan.
    bool scheduled = false;
    bool running = false;
    bool again = false;
};

HostWorkspace::HostWorkspace(QObject *parent)
    : QObject(parent)
    , recomputeDelay(secondsFromEnvironment("QRVN_HOST_RESCAN_DELAY_MS", 1.0))
    , latency(secondsFromEnvironment("QRVN_HOST_WATCH_LATENCY_MS", 0.5))
{
}

HostWorkspace::~HostWorkspace() = default;

void HostWorkspace::reconcile(const QStringList &projects, bool hasClients)
{
    m_openProjects = projects;
    m_active = hasClients;
    // A project that stays open keeps its watch, and with it the clients' folders and the last
    // payloads; without clients every watch goes.
    for (auto it = m_watches.begin(); it != m_watches.end();)
        it = hasClients && projects.contains(it.key()) ? std::next(it) : m_watches.erase(it);
    if (!hasClients)
        return;
    for (const QString &project : projects) {
        if (m_watches.contains(project))
            continue;
        auto watch = std::make_shared<Watch>();
        watch->root = project;
        // Events are matched against the resolved path, while clients keep seeing the path as
        // opened.
        watch->realRoot = HostPaths::realPath(project).value_or(project);
        QPointer<HostWorkspace> self(this);
        std::weak_ptr<Watch> weak = watch;
        watch->watcher = PathEventsWatcher::create(
            watch->realRoot, latency,
            [self, weak](const QList<PathEventsWatcher::Change> &changes) {
                const std::shared_ptr<Watch> held = weak.lock();
                if (self && held)
                    self->changed(held, changes);
            },
            maxWatches,
            [project](const QString &why) {
                Diag::log(DiagLevel::warning, QStringLiteral("host_watch_limit"), QStringLiteral("Host"),
                          QStringLiteral("too many folders to watch; every change now rescans the whole project"),
                          {{QStringLiteral("project"), project}, {QStringLiteral("limit"), why}});
            });
        if (!watch->watcher)
            Diag::log(DiagLevel::warning, QStringLiteral("host_watch_failed"), QStringLiteral("Host"),
                      QStringLiteral("cannot watch a project's folders; its clients get no change events"),
                      {{QStringLiteral("project"), project}});
        // The watch is stored even when its watcher could not be made, so clients can still
        // register folders and later reconciles don't try again while it stays open.
        m_watches.insert(project, watch);
    }
}

void HostWorkspace::changed(const std::shared_ptr<Watch> &watch, const QList<PathEventsWatcher::Change> &changes)
{
    struct Hit
    {
        QString rel;
        bool mustScan = false;
    };
    QList<Hit> hits;
    // The trailing slash keeps a sibling out: with root "/a/p", "/a/pq/x" is not below it. The
    // root "/" already ends in one.
    const QString below =
        watch->realRoot == QLatin1String("/") ? watch->realRoot : QString(watch->realRoot + QLatin1Char('/'));
    for (const PathEventsWatcher::Change &change : changes) {
        if (change.path == watch->realRoot)
            hits << Hit{QString(), change.mustScan};
        else if (change.path.startsWith(below))
            hits << Hit{change.path.mid(below.size()), change.mustScan};
        else
            hits << Hit{QString(), true};
    }
    for (auto entry = watch->dirs.begin(); entry != watch->dirs.end();) {
        const std::shared_ptr<HostPeer> client = entry->peer.lock();
        if (!client) {
            entry = watch->dirs.erase(entry);
            continue;
        }
        QSet<QString> told;
        for (const QString &dir : std::as_const(entry->dirs)) {
            for (const Hit &hit : std::as_const(hits)) {
                // A plain hit tells only the exact folder. A must-scan hit also reaches everything
                // beneath it: "src" tells "src/ui" but not "srcs", and an empty path tells every
                // folder.
                if (hit.rel == dir
                    || (hit.mustScan && (hit.rel.isEmpty() || dir.startsWith(hit.rel + QLatin1Char('/'))))) {
                    told << dir;
                    break;
                }
            }
        }
        if (!told.isEmpty()) {
            client->send(HostProtocol::event(QStringLiteral("fs.changed"), {{QStringLiteral("project"), watch->root},
                                                                            {QStringLiteral("dirs"), sortedArray(told)}}));
        }
        ++entry;
    }
    // Runs even when no client was told, because worktrees and git status don't depend on which
    // folders are watched.
    scheduleRecompute(watch);
}

void HostWorkspace::scheduleRecompute(const std::shared_ptr<Watch> &watch)
{
    if (watch->running) {
        watch->again = true;
        return;
    }
    if (watch->scheduled)
        return; // the pending rescan covers these changes
    watch->scheduled = true;
    QPointer<HostWorkspace> self(this);
    std::weak_ptr<Watch> weak = watch;
    // Later changes don't restart the delay: with 1.0 s, changes at 0 s and 0.9 s share the rescan
    // at 1.0 s.
    QTimer::singleShot(int(recomputeDelay * 1000), this, [self, weak] {
        const std::shared_ptr<Watch> held = weak.lock();
        if (!self || !held)
            return;
        held->scheduled = false;
        self->recompute(held);
    });
}

void HostWorkspace::recompute(const std::shared_ptr<Watch> &watch)
{
    if (m_watches.value(watch->root) != watch)
        return; // the project closed, or its watch was replaced
    watch->running = true;
    QPointer<HostWorkspace> self(this);
    std::weak_ptr<Watch> weak = watch;
    // The scan gets copies of what it needs, never the watch itself.
    QThreadPool::globalInstance()->start([self, weak, root = watch->root, scanWorktrees = scanWorktrees,
                                          readGit = readGit] {
        const HostWorktreeInfo::Scan scan = scanWorktrees(root);
        const GitStatusSummary git = readGit(root);
        // Posting to the application object brings the result to the main thread, and only there
        // are the two guards checked.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, weak, scan, git] {
                const std::shared_ptr<Watch> held = weak.lock();
                if (!self || !held)
                    return;
                held->running = false;
                self->publish(*held, scan, git);
                // The scan may have read a folder before it changed, so one more rescan follows,
                // however many changes came in meanwhile.
                if (held->again) {
                    held->again = false;
                    self->scheduleRecompute(held);
                }
            },
            Qt::QueuedConnection);
    });
}

void HostWorkspace::publish(Watch &watch, const HostWorktreeInfo::Scan &scan, const GitStatusSummary &git)
{
    const QJsonObject payload =
        worktreesPayload(watch.root, scan, sessionsOf ? sessionsOf(watch.root) : QList<SessionPlace>());
    // Compared before "project" is added, so the record has the same shape as the one
    // worktreesResult stores.
    if (!watch.lastWorktrees || *watch.lastWorktrees != payload) {
        watch.lastWorktrees = payload;
        QJsonObject fields = payload;
        fields.insert(QStringLiteral("project"), watch.root);
        if (broadcast)
            broadcast(HostProtocol::event(QStringLiteral("worktrees.changed"), fields));
    }
    const QJsonObject status = git.wire();
    if (watch.lastGit && *watch.lastGit == status)
        return;
    watch.lastGit = status;
    if (broadcast)
        broadcast(HostProtocol::event(QStringLiteral("git.changed"),
                                      {{QStringLiteral("project"), watch.root}, {QStringLiteral("status"), status}}));
}

void HostWorkspace::setWatch(const std::shared_ptr<HostPeer> &client, const QString &project,
                             const QSet<QString> &dirs)
{
    const std::shared_ptr<Watch> watch = m_watches.value(project);
    if (!watch || !client)
        return;
    if (dirs.isEmpty())
        watch->dirs.remove(client.get());
    else
        watch->dirs.insert(client.get(), {client, dirs});
}

void HostWorkspace::forget(const std::weak_ptr<HostPeer> &client)
{
    // Compares ownership instead of locking, so a client that is already destroyed still matches
    // its entries.
    const auto same = [&client](const std::weak_ptr<HostPeer> &held) {
        return !held.owner_before(client) && !client.owner_before(held);
    };
    for (const std::shared_ptr<Watch> &watch : std::as_const(m_watches)) {
        for (auto it = watch->dirs.begin(); it != watch->dirs.end();)
            it = same(it->peer) ? watch->dirs.erase(it) : std::next(it);
    }
}

void HostWorkspace::noteGitStatus(const QString &project, const GitStatusSummary &summary)
{
    if (const std::shared_ptr<Watch> watch = m_watches.value(project))
        watch->lastGit = summary.wire();
}

QJsonObject HostWorkspace::worktreesResult(const QString &project, const HostWorktreeInfo::Scan &scan)
{
    const QJsonObject payload =
        worktreesPayload(project, scan, sessionsOf ? sessionsOf(project) : QList<SessionPlace>());
    if (const std::shared_ptr<Watch> watch = m_watches.value(project))
        watch->lastWorktrees = payload;
    return payload;
}

QJsonObject HostWorkspace::worktreesPayload(const QString &project, const HostWorktreeInfo::Scan &scan,
                                            const QList<SessionPlace> &sessions)
{
    QJsonArray worktrees;
    for (HostWorktreeInfo info : scan.worktrees) {
        info.sessions.clear();
        for (const SessionPlace &session : sessions) {
            // A session without a worktree, or placed at the project path, belongs to the main
            // worktree even if that one's path is spelled differently. A session matching no
            // worktree is left out.
            const bool here = session.worktree == info.path
                || (info.isMain && (!session.worktree || *session.worktree == project));
            if (here)
                info.sessions << session.id;
        }
        worktrees << info.wire();
    }
    return {{QStringLiteral("is_repo"), scan.isRepo}, {QStringLiteral("worktrees"), worktrees}};
}

PathEventsWatcher *HostWorkspace::watcher(const QString &project) const
{
    const std::shared_ptr<Watch> watch = m_watches.value(project);
    return watch ? watch->watcher.get() : nullptr;
}

QStringList HostWorkspace::watchedDirs(const HostPeer *client, const QString &project) const
{
    const std::shared_ptr<Watch> watch = m_watches.value(project);
    if (!watch)
        return {};
    // An unknown client yields a default entry, hence an empty list.
    const QSet<QString> dirs = watch->dirs.value(client).dirs;
    QStringList sorted(dirs.cbegin(), dirs.cend());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}
