#pragma once
// The host's central object: it keeps any number of projects open at once, each with its
// own session manager and project lock, answers greeted clients' requests on the main
// thread and publishes what happens to every client. Projects another process holds at
// start wait and are retried; the open ones are listed in "host_projects.json".

#include "Host/HostError.h"
#include "Host/HostPeer.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class HostProject;
class OrchestrationHost;
class QTimer;
class SessionPersistence;

class HostRuntime : public QObject
{
    Q_OBJECT
public:
    // Without a configuration folder the runtime answers only its own small operations
    // and opens no project.
    explicit HostRuntime(const QString &configDir = {}, SessionPersistence *persistence = nullptr,
                         QObject *parent = nullptr);
    ~HostRuntime() override;

    // Main thread only. `args` is the whole request, "op" and "id" included.
    virtual HostAnswer handle(const QString &op, const QJsonObject &args, const std::shared_ptr<HostPeer> &client);

    // A greeted client; kept weakly, keyed by its identity.
    void registerClient(const std::shared_ptr<HostPeer> &client);
    // Removes this client, even once it has gone; a newer client that took its address
    // stays.
    void unregister(const std::weak_ptr<HostPeer> &client);
    // The registered clients still alive.
    QList<std::shared_ptr<HostPeer>> clients() const;
    void broadcast(const QJsonObject &message);

    // Operations beyond the runtime's own, asked in the order added; none: not theirs.
    using OperationHandler = std::function<std::optional<HostAnswer>(const QString &op, const QJsonObject &args,
                                                                      const std::shared_ptr<HostPeer> &client)>;
    void addHandler(OperationHandler handler);

    // Called on the main thread 0.2 s after a "host.stop" reply, with the requester's
    // text; unset, "host.stop" is refused.
    std::function<void(const QString &requester)> onStopRequested;

    // ---- Projects
    // Open projects in the order they were opened.
    QList<OrchestrationHost *> projects() const;
    HostProject *project(const QString &path) const;
    // Opens (or finds) the project at the path, taking its lock without waiting.
    std::variant<HostProject *, HostError> openProject(const QString &path, bool persistList);
    std::optional<HostError> closeProject(const QString &path);
    // "projects.list", "project.open" and "project.close"; none for any other operation.
    std::optional<HostAnswer> projectOperation(const QString &op, const QJsonObject &args);
    QJsonArray projectsList() const;
    static QJsonObject projectInfo(const HostProject &project);
    QStringList waiting() const { return m_waiting; }
    bool isRetrying() const;

    // Reopens the saved projects; those another process holds wait for the retry.
    void restoreProjects();
    // Every open project's tabs, on the way to a stop.
    void saveAll();

    // An owner notice becomes a "notice" event for every client.
    void ownerNotice(const QString &title, const QString &body, const QString &identifier);

    // "~" expanded, trailing "/" removed; "/" stays.
    static QString normalizedProjectPath(const QString &path);
    static QStringList savedProjectPaths(const QString &configDir);
    // The folder form every process keys a project's lock by.
    static QString lockKey(const QString &normalizedPath);

private:
    void saveProjectList() const;
    void armRetry();
    void retryWaiting();
    QString holderText() const;

    QString m_configDir;
    SessionPersistence *m_persistence = nullptr; // outlives the runtime
    QList<std::shared_ptr<HostProject>> m_projects;
    QStringList m_waiting;
    QTimer *m_retryTimer = nullptr;
    QHash<const HostPeer *, std::weak_ptr<HostPeer>> m_clients;
    QList<OperationHandler> m_handlers;
};
