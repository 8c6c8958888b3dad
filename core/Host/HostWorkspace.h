#pragma once
// Keeps the clients' mirrors of the open projects fresh while any client is connected:
// one watch per project tells each client which of the folders it asked for changed, and
// shortly after changes settle the project's worktrees and git status are scanned again
// and broadcast, each only when it differs from what was last sent or answered. Main
// thread only; the scans run on the thread pool and come back to it.

#include "Host/GitStatusSummary.h"
#include "Host/HostPeer.h"
#include "Platform/PathEventsWatcher.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class HostWorkspace : public QObject
{
public:
    struct SessionPlace
    {
        QUuid id;
        std::optional<QString> worktree;
    };

    explicit HostWorkspace(QObject *parent = nullptr);
    ~HostWorkspace() override;

    // Quiet time before a rescan and the event latency, in seconds; tests shorten both
    // (also through QRVN_HOST_RESCAN_DELAY_MS and QRVN_HOST_WATCH_LATENCY_MS).
    double recomputeDelay = 1.0;
    double latency = 0.5;
    // Folders one project's watch covers at most; past it every change is a must-scan.
    int maxWatches = 65536;
    std::function<void(const QJsonObject &event)> broadcast;
    std::function<QList<SessionPlace>(const QString &project)> sessionsOf;
    // What a rescan runs, off the main thread; tests slow them down or count them.
    std::function<HostWorktreeInfo::Scan(const QString &project)> scanWorktrees = &HostWorktreeInfo::scan;
    std::function<GitStatusSummary(const QString &dir)> readGit = &GitStatusSummary::read;

    // The open projects and whether a client is connected: watches follow both.
    void reconcile(const QStringList &projects, bool hasClients);
    // The client's watched folders of a project (relative, "" the root); an empty set ends
    // its watch there. Nothing happens for a project without a watch.
    void setWatch(const std::shared_ptr<HostPeer> &client, const QString &project, const QSet<QString> &dirs);
    // The client leaves every watch, also once it has gone.
    void forget(const std::weak_ptr<HostPeer> &client);
    // An answered status of a project root counts as published.
    void noteGitStatus(const QString &project, const GitStatusSummary &summary);
    // The worktrees payload with each worktree's sessions, recorded as published.
    QJsonObject worktreesResult(const QString &project, const HostWorktreeInfo::Scan &scan);
    static QJsonObject worktreesPayload(const QString &project, const HostWorktreeInfo::Scan &scan,
                                        const QList<SessionPlace> &sessions);

    bool isActive() const { return m_active; }
    QStringList openProjects() const { return m_openProjects; }
    // The projects watched now, in no particular order.
    QStringList watchedProjects() const { return m_watches.keys(); }
    // The project's event source; null without a watch or when it could not be made.
    PathEventsWatcher *watcher(const QString &project) const;
    // The folders a client watches in a project, sorted.
    QStringList watchedDirs(const HostPeer *client, const QString &project) const;

private:
    struct Watch;
    void changed(const std::shared_ptr<Watch> &watch, const QList<PathEventsWatcher::Change> &changes);
    void scheduleRecompute(const std::shared_ptr<Watch> &watch);
    void recompute(const std::shared_ptr<Watch> &watch);
    void publish(Watch &watch, const HostWorktreeInfo::Scan &scan, const GitStatusSummary &git);

    QHash<QString, std::shared_ptr<Watch>> m_watches;
    bool m_active = false;
    QStringList m_openProjects;
};
