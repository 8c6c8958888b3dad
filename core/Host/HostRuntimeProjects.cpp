/*
 * Opens, closes, saves and restores the projects this host serves, and answers the project
 * operations of clients. An open project sits in m_projects and holds the lock of its folder; a
 * saved one whose lock another process holds sits in m_waiting, and a timer tries it again. Client
 * requests, the restore at start and the retry all go through openProject, so locking, session
 * restore and the "project.opened" event keep one order. The saved list is written from both lists
 * together, so a waiting project is not lost.
 */
#include "Host/HostRuntime.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Watchers/UsageWatching.h"
#include "Diagnostics/Diag.h"
#include "Host/FileLock.h"
#include "Host/HostDecisions.h"
#include "Host/HostProject.h"
#include "Host/HostProtocol.h"
#include "Host/ProjectLock.h"
#include "Orchestration/OrchEventsWatcher.h"
#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"
#include "Platform/SystemLog.h"
#include "ProjectFolder.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "WorktreeManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
const QString kProjectsSubsystem = QStringLiteral("Host");

// How often projects another process held at start are tried again. Tests shorten it.
int retryIntervalMs()
{
    // An unset variable, text that is not a number, zero and negative values all fall back to 15
    // seconds.
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("QRVN_HOST_PROJECT_RETRY_MS", &ok);
    return ok && ms > 0 ? ms : 15000;
}

QString lastComponent(const QString &path)
{
    // Splitting "/" would give an empty name, so the root is its own name; "/home/me/app" gives
    // "app".
    if (path == QLatin1String("/"))
        return path;
    return path.section(QLatin1Char('/'), -1);
}

QString projectListPath(const QString &configDir)
{
    return configDir + QStringLiteral("/host_projects.json");
}

// Strict on purpose of telling damage from emptiness: one entry that is not a string refuses the
// whole list, while an empty array is a valid list of no projects. restoreProjects keeps a refused
// file aside.
std::optional<QStringList> decodeProjectList(const QByteArray &data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue projects = document.object().value(QStringLiteral("projects"));
    if (!projects.isArray())
        return std::nullopt;
    QStringList paths;
    for (const QJsonValue &entry : projects.toArray()) {
        if (!entry.isString())
            return std::nullopt;
        paths << entry.toString();
    }
    return paths;
}
} // namespace

// No value means the operation is not one of the three handled here; a refused request comes back
// as a HostError instead.
std::optional<HostAnswer> HostRuntime::projectOperation(const QString &op, const QJsonObject &args)
{
    if (op == QLatin1String("projects.list"))
        return QJsonObject{{QStringLiteral("projects"), projectsList()}};
    if (op != QLatin1String("project.open") && op != QLatin1String("project.close"))
        return std::nullopt;
    const QJsonValue path = args.value(QStringLiteral("path"));
    if (!path.isString())
        return HostError::badArgs(QStringLiteral("'path' is required"));
    if (op == QLatin1String("project.close")) {
        // closeProject compares the path as it stands, so it is normalized here; openProject below
        // does that for itself.
        if (const std::optional<HostError> error = closeProject(normalizedProjectPath(path.toString())))
            return *error;
        return QJsonObject{{QStringLiteral("closed"), true}};
    }
    const std::variant<HostProject *, HostError> opened = openProject(path.toString(), true);
    if (const auto *error = std::get_if<HostError>(&opened))
        return *error;
    return QJsonObject{{QStringLiteral("project"), projectInfo(*std::get<HostProject *>(opened))}};
}

QString HostRuntime::idText(const QUuid &id)
{
    // Clients get upper case without braces; lookup takes either case back.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// ---- Projects

QString HostRuntime::normalizedProjectPath(const QString &path)
{
    // "~/work//" becomes the home folder plus "/work", "~other" stays as it is, and "///" shrinks
    // to "/". Links are not resolved here: lockKey is what finds two spellings of one folder.
    QString p = path;
    if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/")))
        p = QDir::homePath() + p.mid(1);
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p;
}

QString HostRuntime::lockKey(const QString &normalizedPath)
{
    return ProjectFolder::lockKey(normalizedPath);
}

QString HostRuntime::holderText() const
{
    return QStringLiteral("host pid ") + QString::number(::getpid());
}

QList<OrchestrationHost *> HostRuntime::projects() const
{
    QList<OrchestrationHost *> hosts;
    for (const std::shared_ptr<HostProject> &project : m_projects)
        hosts << project.get();
    return hosts;
}

HostProject *HostRuntime::project(const QString &path) const
{
    // Compares text exactly, so callers pass a path already normalized.
    for (const std::shared_ptr<HostProject> &project : m_projects) {
        if (project->path() == path)
            return project.get();
    }
    return nullptr;
}

// Returns the project if it is open already, without a second event or save; otherwise takes its
// lock, restores its sessions and announces it. The restore and the retry pass false for
// persistList: a save in the middle of the restore would write a list without the projects not yet
// tried.
std::variant<HostProject *, HostError> HostRuntime::openProject(const QString &rawPath, bool persistList)
{
    const QString path = normalizedProjectPath(rawPath);
    if (HostProject *open = project(path))
        return open;
    if (!QFileInfo(path).isDir())
        return HostError::badArgs(path + QStringLiteral(" is not a directory on the host"));
    if (m_configDir.isEmpty())
        return HostError::failed(QStringLiteral("this host keeps no projects"));
    const QString key = lockKey(path);
    // The same folder by another spelling: this process holds its lock, and a wait for it
    // (a saved list naming both, from before links were resolved) would never end.
    for (const std::shared_ptr<HostProject> &open : m_projects) {
        if (lockKey(open->path()) == key)
            return HostError::failed(path + QStringLiteral(" is open on this host as ") + open->path());
    }
    // The lock file is named from the key, not from the path as typed, so processes using
    // different spellings of a folder compete for the same lock.
    const QString lockPath = ProjectLock::path(key, m_configDir);
    FileLock::Attempt attempt = FileLock::tryAcquire(lockPath, holderText(), false);
    if (!attempt.lock) {
        if (!attempt.error.isEmpty()) // not another holder: the lock file itself failed
            return HostError::failed(QStringLiteral("cannot open ") + lockPath + QStringLiteral(": ") + attempt.error);
        // restoreProjects looks for this kind of error to put a path on the waiting list; the
        // failures above are not retried.
        return HostError::projectLocked(path, FileLock::holder(lockPath));
    }

    // The project takes the lock over and keeps it until closeProject releases it.
    const auto shared = std::make_shared<HostProject>(path, std::move(attempt.lock), this);
    HostProject *opened = shared.get();
    SessionManager *manager = opened->sessionManager();
    manager->setPersistence(m_persistence);
    m_projects << shared;
    // A client may open a path that was waiting; taken off here, it is not listed both as open and
    // as waiting. The timer is left alone: retryWaiting stops it once the list is empty.
    m_waiting.removeAll(path);
    if (persistList)
        saveProjectList();
    WorktreeManager::shared().detectRepoRoot(path);

    // Handed to the restore as its callback when there are saved sessions, and called directly
    // when there are none. Without persistence it does not run.
    const auto deliver = [] { OrchEventsWatcher::shared()->deliverPendingAfterRestore(); };
    if (m_persistence) {
        const std::optional<SessionPersistence::SessionsFile> saved = m_persistence->loadSessionsFile(path);
        // The file must name this very path and hold at least one session; otherwise it is
        // cleared, not restored.
        if (saved && saved->projectDir == path && !saved->sessions.isEmpty()) {
            m_persistence->restoreSessions(path, manager, deliver);
        } else {
            m_persistence->clearSavedSessions(path);
            deliver();
        }
    }
    // Sessions present by now are announced before "project.opened", whose info already counts
    // them. The project has to be in m_projects first, since projectPath looks for the manager
    // there.
    syncSessions(manager);
    reconcileWorkspace();
    broadcast(HostProtocol::event(QStringLiteral("project.opened"),
                                  {{QStringLiteral("project"), projectInfo(*opened)}}));
    return opened;
}

// Closes an open project, or takes a waiting one off the list. The order matters: sessions are
// saved, then their processes ended, then the lock released.
std::optional<HostError> HostRuntime::closeProject(const QString &path)
{
    HostProject *closing = project(path);
    if (!closing && m_waiting.contains(path)) {
        // Listed as waiting for its lock, it is the owner's to take off the list: left
        // waiting, the retry would open it the moment the other process lets it go, and
        // run its agents here after all.
        m_waiting.removeAll(path);
        // Deletes the timer if this was the last waiting path; otherwise a full new interval
        // starts.
        armRetry();
        saveProjectList();
        broadcast(HostProtocol::event(QStringLiteral("project.closed"), {{QStringLiteral("project"), path}}));
        return std::nullopt;
    }
    if (!closing)
        return HostError::noProject(path);
    SessionManager *manager = closing->sessionManager();
    m_decisions->declineAll(closing->path());
    // A project left without tabs loses its file, so a tab closed just before does not
    // come back at the next open.
    if (m_persistence)
        m_persistence->saveOrClearSessions(*manager);
    // The sessions are already saved, so what is stored is their state before the processes were
    // ended.
    for (Session *session : manager->sessions()) {
        if (UsageWatching *watcher = session->usageWatcher())
            watcher->stop();
        session->stateMonitor().stop();
        if (AgentTerminalView *view = session->terminalView()) {
            // Both callbacks are cleared before the process is ended, so its last output and its
            // exit no longer reach the handlers set on the view.
            view->setOnOutputTap({});
            view->setOnProcessTerminated({});
            view->terminateProcess();
        }
        // Sends no "session.removed": the "project.closed" event below stands for all of the
        // project's sessions.
        forgetSession(session->id());
    }
    // Released only after each agent was told to end, so another process cannot take the folder
    // while agents here have not even been stopped.
    closing->releaseLock();
    // This may destroy the project, so the steps after it use path and not closing.
    m_projects.removeIf([closing](const std::shared_ptr<HostProject> &open) { return open.get() == closing; });
    saveProjectList();
    reconcileWorkspace();
    broadcast(HostProtocol::event(QStringLiteral("project.closed"), {{QStringLiteral("project"), path}}));
    return std::nullopt;
}

QJsonObject HostRuntime::projectInfo(const HostProject &project)
{
    const QList<Session *> &sessions = project.sessionManager()->sessions();
    QJsonObject info{{QStringLiteral("path"), project.path()},
                     {QStringLiteral("name"), lastComponent(project.path())},
                     {QStringLiteral("state"), QStringLiteral("open")},
                     {QStringLiteral("sessions"), qint64(sessions.size())}};
    // The first orchestrator session is the crown; without one the "crown" key is left out.
    for (const Session *session : sessions) {
        if (session->role() == SessionRole::orchestrator) {
            info.insert(QStringLiteral("crown"), idText(session->id()));
            break;
        }
    }
    return info;
}

QJsonArray HostRuntime::projectsList() const
{
    QJsonArray list;
    for (const std::shared_ptr<HostProject> &open : m_projects)
        list << projectInfo(*open);
    for (const QString &path : m_waiting) {
        // The holder is read from the lock file at each call, so it names whoever is recorded
        // there now, or is empty when nobody is.
        const QString lockPath = ProjectLock::path(lockKey(path), m_configDir);
        list << QJsonObject{{QStringLiteral("path"), path},
                            {QStringLiteral("name"), lastComponent(path)},
                            {QStringLiteral("state"), QStringLiteral("waiting_for_lock")},
                            {QStringLiteral("holder"), FileLock::holder(lockPath).value_or(QString())}};
    }
    return list;
}

QStringList HostRuntime::savedProjectPaths(const QString &configDir)
{
    // A missing, unreadable or damaged list all give no paths; restoreProjects tells these cases
    // apart itself.
    const RegularFile::Read read = RegularFile::readAll(projectListPath(configDir));
    if (!read.data)
        return {};
    return decodeProjectList(*read.data).value_or(QStringList());
}

void HostRuntime::saveProjectList() const
{
    if (m_configDir.isEmpty())
        return;
    QJsonArray paths;
    for (const std::shared_ptr<HostProject> &open : m_projects)
        paths << open->path();
    // Waiting projects are saved too, or a save made while another process holds one would drop it
    // for good.
    for (const QString &path : m_waiting) {
        if (!paths.contains(path))
            paths << path;
    }
    AtomicFile::makeDirs(m_configDir, 0700);
    AtomicFile::write(projectListPath(m_configDir),
                      QJsonDocument(QJsonObject{{QStringLiteral("projects"), paths}}).toJson(QJsonDocument::Indented));
}

void HostRuntime::restoreProjects()
{
    const QString listPath = projectListPath(m_configDir);
    const RegularFile::Read read = RegularFile::readAll(listPath);
    // A list that cannot be read at all (no permission, a link or a folder in its place)
    // may still name every project, as may one that does not decode.
    const bool unreadable = !read.data && read.error != ENOENT;
    // A missing file gives ENOENT and passes without a warning, as at a first start. A list that
    // was read but does not decode leaves unreadable false, so the logged "error" stays empty.
    if (unreadable || (read.data && !decodeProjectList(*read.data))) {
        // The next save replaces the list; the owner's one is kept beside it.
        const QString aside = AtomicFile::keepAside(listPath);
        Diag::log(DiagLevel::warning, QStringLiteral("host_project_list_unreadable"), kProjectsSubsystem,
                  aside.isEmpty() ? QStringLiteral("the saved project list could not be read, nor kept aside")
                                  : QStringLiteral("the saved project list could not be read; kept as ")
                                        + QFileInfo(aside).fileName(),
                  {{QStringLiteral("aside"), aside},
                   {QStringLiteral("error"), unreadable ? QString::fromLocal8Bit(std::strerror(read.error)) : QString()}});
    }
    for (const QString &path : savedProjectPaths(m_configDir)) {
        const std::variant<HostProject *, HostError> opened = openProject(path, false);
        const auto *error = std::get_if<HostError>(&opened);
        if (!error)
            continue;
        // Only a lock held elsewhere is worth waiting for; other failures, such as a folder that
        // is gone, are logged and not retried.
        if (error->kind() == HostError::Kind::projectLocked) {
            if (!m_waiting.contains(path))
                m_waiting << path;
            SystemLog::write(SystemLog::Level::Info, kProjectsSubsystem,
                             QStringLiteral("[Host] ") + path + QStringLiteral(" is held by another process — will retry"));
            continue;
        }
        Diag::log(DiagLevel::error, QStringLiteral("host_project_restore_failed"), kProjectsSubsystem,
                  QStringLiteral("could not reopen a project: ") + error->description(),
                  {{QStringLiteral("project"), path}});
    }
    armRetry();
}

bool HostRuntime::isRetrying() const
{
    return m_retryTimer && m_retryTimer->isActive();
}

void HostRuntime::armRetry()
{
    // Starts from scratch each time, so there is at most one timer, and none while nothing waits.
    // Deleting a null pointer does nothing.
    delete m_retryTimer;
    m_retryTimer = nullptr;
    if (m_waiting.isEmpty())
        return;
    m_retryTimer = new QTimer(this);
    m_retryTimer->setInterval(retryIntervalMs());
    connect(m_retryTimer, &QTimer::timeout, this, &HostRuntime::retryWaiting);
    m_retryTimer->start();
}

void HostRuntime::retryWaiting()
{
    // openProject takes paths off m_waiting while this loop runs, so it walks a copy.
    const QStringList snapshot = m_waiting;
    for (const QString &path : snapshot) {
        // openProject removes only the normalized spelling, and nothing when the project was
        // already open. A saved "/work/app/" would otherwise stay on the list for ever.
        if (std::holds_alternative<HostProject *>(openProject(path, false)))
            m_waiting.removeAll(path);
    }
    if (m_waiting.isEmpty() && m_retryTimer) {
        m_retryTimer->stop();
        // This runs inside the timer's own timeout signal, so the timer is deleted later, not on
        // the spot.
        m_retryTimer->deleteLater();
        m_retryTimer = nullptr;
    }
}

void HostRuntime::saveAll()
{
    if (!m_persistence)
        return;
    for (const std::shared_ptr<HostProject> &open : std::as_const(m_projects))
        m_persistence->saveOrClearSessions(*open->sessionManager());
}

void HostRuntime::ownerNotice(const QString &title, const QString &body, const QString &identifier)
{
    QJsonObject payload{{QStringLiteral("title"), title},
                        {QStringLiteral("body"), body},
                        {QStringLiteral("identifier"), identifier}};
    // "<type>-<session UUID>": empty pieces do not count, and only the first "-" splits.
    qsizetype start = 0;
    // With "--done-<UUID>" start becomes 2 and the next dash is at 6, so the type is the four
    // characters "done" and the rest is the UUID with its own dashes intact.
    while (start < identifier.size() && identifier.at(start) == QLatin1Char('-'))
        ++start;
    const qsizetype dash = identifier.indexOf(QLatin1Char('-'), start);
    if (dash > start && dash + 1 < identifier.size()) {
        const QString rest = identifier.mid(dash + 1);
        const QUuid id = QUuid::fromString(rest);
        // The length check turns away forms such as the braced one, which fromString also accepts.
        // An identifier that does not fit still goes out, only without "session" and "type".
        if (rest.size() == 36 && !id.isNull()) {
            payload.insert(QStringLiteral("session"), idText(id));
            payload.insert(QStringLiteral("type"), identifier.mid(start, dash - start));
        }
    }
    broadcast(HostProtocol::event(QStringLiteral("notice"), payload));
}
