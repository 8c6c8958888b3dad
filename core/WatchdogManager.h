#pragma once
// Runs the watchdog rules of one project window: the global rules, then the project's,
// fired on the window's session state changes and on per-rule timers. A project file's
// rules act only for the content the owner approved; until then they are listed and
// marked, and never fire.

#include "SessionState.h"
#include "Watchdog.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <functional>
#include <optional>

class QTimer;
class Session;
class SessionManager;

class WatchdogManager : public QObject
{
    Q_OBJECT
public:
    static constexpr QLatin1String watchdogsDidChange{"QRVNWatchdogsDidChange"};

    // Where a notify response goes (title, body, identifier); tests record it here.
    // Without one it goes to the shared notification manager.
    using UserNotifier = std::function<void(const QString &, const QString &, const QString &)>;
    static void setUserNotifier(UserNotifier notifier);

    struct LogLine
    {
        QDateTime at;
        QString text;
    };

    // sessions must outlive the manager (the window owns both).
    explicit WatchdogManager(SessionManager *sessions, QObject *parent = nullptr);
    ~WatchdogManager() override;

    void loadForProject(const std::optional<QString> &projectDir);
    void toggleWatchdog(const QUuid &id);
    // Approves the project file's content as loaded, when the file still holds it, and
    // loads it again.
    void approveProjectRules();

    const QList<Watchdog> &watchdogs() const { return m_watchdogs; }
    // A project rule whose file's current content the owner has not approved.
    bool isAwaitingApproval(const Watchdog &rule) const;
    const QList<LogLine> &watchdogLog() const { return m_log; }
    std::optional<QString> projectDir() const { return m_projectDir; }

private:
    QList<Watchdog> loadGlobal() const;
    void rescheduleTimers();
    void startPeriodicTimerIfNeeded(const Watchdog &rule);
    void stopPeriodicTimer(const QUuid &id);
    bool persistToggle(const Watchdog &rule, int indexInScope, bool enabled);
    void sessionsChanged();
    void firePeriodicWatchdog(const QUuid &id);
    bool mayFire(const Watchdog &rule) const;
    void executeResponse(const WatchdogResponse &response, Session *session, const Watchdog &rule);
    void answerMenuWhenSettled(const QPointer<Session> &session, const QUuid &sessionID, const QUuid &ruleID,
                               const QString &prefix, int waitedMs);
    void appendLog(const QString &line, const QString &mirror);
    QString projectFile() const;

    SessionManager *m_sessions;
    QList<Watchdog> m_watchdogs;
    QList<LogLine> m_log;
    std::optional<QString> m_projectDir;
    // The project file's bytes the project rules were read from; absent without them.
    std::optional<QByteArray> m_projectContent;
    QHash<QUuid, SessionState> m_previousStates;
    QHash<QUuid, QTimer *> m_periodicTimers;
    // Sessions whose confirmation menu an auto-accept is about to answer.
    QSet<QUuid> m_pendingAccepts;
};
