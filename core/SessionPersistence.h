#pragma once
// Each project's open tabs in one JSON document, the sessions file, in the configuration
// folder: the records and their format, the debounced autosave after every change, and
// the load, restore and clear that opening a project uses. Main thread.

#include "Agent/Providers/AgentSessionResume.h"
#include "Remote/RemoteSessionSpec.h"
#include "SessionRole.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

class AgentProvider;
class QTimer;
class Session;
class SessionManager;

class SessionPersistence : public QObject
{
public:
    struct SavedSession
    {
        QString name;
        std::optional<QString> worktreePath;
        std::optional<QString> agentType;
        std::optional<bool> isOrchestrator;
        std::optional<QString> role;
        std::optional<QString> agentSessionID;
        std::optional<QString> transcriptPath;
        std::optional<bool> exited;
        std::optional<QString> tabID;
        std::optional<QString> parentOrchestratorID;
        std::optional<QString> spawnModel;
        std::optional<QString> spawnReasoningEffort;
        std::optional<bool> dismissed;
        std::optional<RemoteSessionSpec> remote;

        // "role" when it names a role, else what "isOrchestrator" says.
        SessionRole effectiveRole() const;
        QJsonObject toJson() const;
        static std::optional<SavedSession> fromJson(const QJsonObject &object);
        bool operator==(const SavedSession &other) const = default;
    };

    struct SessionsFile
    {
        QString projectDir;
        QList<SavedSession> sessions;

        QJsonObject toJson() const;
        static std::optional<SessionsFile> fromJson(const QJsonObject &object);
        // Pretty-printed with sorted keys, as written to disk.
        QByteArray encoded() const;
        static std::optional<SessionsFile> decode(const QByteArray &data);
    };

    static SessionPersistence &shared();
    // configDir: the configuration folder (default: the build flavour's).
    explicit SessionPersistence(const std::optional<QString> &configDir = std::nullopt);
    ~SessionPersistence() override;

    QString configDir() const { return m_configDir; }

    // Shell tabs and the mirrors of a host's sessions are left out; order is kept.
    static QList<SavedSession> records(const QList<Session *> &sessions);
    void write(const SessionsFile &file);
    virtual void saveSessions(const SessionManager &manager);
    // As saveSessions, but a project left with nothing to save loses its file, as the
    // autosave does: a tab closed just before a stop must not come back.
    void saveOrClearSessions(const SessionManager &manager);
    // The save of a window that closes or of the application that quits. An autosave
    // still waiting for this manager goes with it, so it is made now, a removed file
    // included (the last tab closed just before); otherwise as saveSessions, which leaves
    // the file of a window that changed nothing (its restore not run yet) as it is.
    void saveAtClose(const SessionManager &manager);
    // One write per project, delaySeconds after the last request of a burst, but never
    // later than twice delaySeconds after the first request not yet written.
    void autosave(SessionManager *manager, double delaySeconds);
    std::optional<SessionsFile> loadSessionsFile(const QString &projectKey);
    void clearSavedSessions(const QString &projectKey);
    // The file the key's document is saved to and loaded from.
    QString sessionsPath(const QString &projectKey);
    // "sessions_" + the key with "/" and " " (and ":" in a remote key) as "_" + ".json".
    static QString fileName(const QString &projectKey);

    // How one saved local tab starts again.
    struct RestorePlan
    {
        std::optional<QString> worktreePath; // none: the project folder
        AgentSessionResume::LaunchPlan launchPlan;
        QStringList workerArgs;
        std::optional<QString> sandboxRepoRoot;
        bool operator==(const RestorePlan &other) const = default;
    };
    // launch(plan) when set, else skip.
    struct RestoreDecision
    {
        std::optional<RestorePlan> launch;
        bool operator==(const RestoreDecision &other) const = default;
    };

    // Brings a project's saved tabs back into `manager` (the window calls it after opening
    // a project, host mode when it opens one). The completion runs exactly once, after
    // every tab exists, the cold crown included (also when the manager went away first).
    // Records it cannot launch are carried forward; the restored set is written at once.
    virtual void restoreSessions(const QString &projectKey, SessionManager *manager,
                                 std::function<void()> completion = {});
    RestoreDecision restoreDecision(const SavedSession &record, const AgentProvider &agent, const QString &projectDir,
                                    const std::optional<QSet<QString>> &liveSessionIDs) const;
    // (remote, local), each in saved order.
    static std::pair<QList<SavedSession>, QList<SavedSession>> partitionRemote(const QList<SavedSession> &records);

    const AgentSessionResume &sessionResume() const { return m_sessionResume; }
    void setSessionResume(AgentSessionResume resume) { m_sessionResume = std::move(resume); }
    // Records that a restore could not launch (agent not installed, remote tabs in a build
    // without them): written after the project's own tabs until a restore launches them.
    QList<SavedSession> carriedForward(const QString &projectKey) const { return m_carried.value(projectKey); }

private:
    void notifySkippedRestores(const QList<std::pair<QString, QString>> &skipped);
    void restoreColdCrown(const SavedSession &entry, const QString &transcriptPath, qint64 index,
                          SessionManager *manager, const QString &projectDir, std::function<void()> completion);
    QList<SavedSession> withCarried(const QString &projectKey, const QList<SavedSession> &saved) const;

    // `unknown`: the file could not be opened for a passing reason (no descriptor or memory
    // left, an I/O error) and says nothing about its content.
    enum class Owner { none, key, other, unreadable, unknown };
    Owner ownerOf(const QString &path, const QString &projectKey) const;
    // "<name>.unreadable-<UTC stamp>", next to it; nothing is deleted.
    static void keepUnreadableAside(const QString &path);

    QString m_configDir;
    struct PendingAutosave
    {
        QPointer<QTimer> timer;
        QPointer<SessionManager> manager;
        qint64 firstRequestMs = 0; // monotonic
    };
    QHash<QString, PendingAutosave> m_autosaveTimers;
    QHash<QString, QList<SavedSession>> m_carried;
    AgentSessionResume m_sessionResume;
};
