#pragma once
// Each project's open tabs in one JSON document, the sessions file, in the configuration
// folder: the records and their format, the debounced autosave after every change, and
// the load and clear that opening a project uses. Main thread.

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
    // Brings a project's saved tabs back into the manager, then calls the completion.
    // The restore is not in this build yet: it logs that once and completes at once.
    virtual void restoreSessions(const QString &projectKey, SessionManager *manager, std::function<void()> completion);
    // One write per project, delaySeconds after the last request of a burst.
    void autosave(SessionManager *manager, double delaySeconds);
    std::optional<SessionsFile> loadSessionsFile(const QString &projectKey);
    void clearSavedSessions(const QString &projectKey);
    // The file the key's document is saved to and loaded from.
    QString sessionsPath(const QString &projectKey);
    // "sessions_" + the key with "/" and " " (and ":" in a remote key) as "_" + ".json".
    static QString fileName(const QString &projectKey);

private:
    enum class Owner { none, key, other, unreadable };
    Owner ownerOf(const QString &path, const QString &projectKey) const;
    // "<name>.unreadable-<UTC stamp>", next to it; nothing is deleted.
    static void keepUnreadableAside(const QString &path);

    QString m_configDir;
    QHash<QString, QPointer<QTimer>> m_autosaveTimers;
};
