#pragma once
// Follows agents stalled on an expired login across every window and host project: marks
// their tabs, tells the owner once per burst, tells the duty watcher when a crown stalls,
// watches the credentials every 5 s for a new login and then types a revival text into
// each stalled worker that can take it. Main thread.

#include "Agent/Terminal/PTYStreamAnalyzer.h"
#include "Agent/Watchers/AgentStallDetector.h"
#include "Agent/Watchers/AuthStallBook.h"
#include "Agent/Watchers/AuthTokenStamper.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class Session;

class AuthStallCoordinator
{
public:
    using Stampers = std::map<StallAgent, std::shared_ptr<const AuthTokenStamping>>;
    using Notify = std::function<void(const QString &title, const QString &body, const QString &identifier)>;
    struct Dependencies
    {
        Stampers stampers;
        std::function<QDateTime()> now;
        PTYStreamAnalyzer::Scheduler scheduler; // main-thread timers
        Notify notify;                          // the owner's user notification
        std::function<QList<Session *>()> sessions; // every host's sessions
    };

    static constexpr double noticeDebounce = 2.0;
    static constexpr double pollInterval = 5.0;

    // The files of the three agents' logins, the system clock and timers, the shared
    // notification manager and the orchestration hosts.
    static Dependencies defaultDependencies();
    static AuthStallCoordinator &shared();
    // Tests put a coordinator of their own in place; nullptr goes back to the default.
    static void setShared(AuthStallCoordinator *replacement);

    AuthStallCoordinator();
    explicit AuthStallCoordinator(Dependencies dependencies);
    ~AuthStallCoordinator();
    AuthStallCoordinator(const AuthStallCoordinator &) = delete;
    AuthStallCoordinator &operator=(const AuthStallCoordinator &) = delete;

    void report(const AgentStallDetector::Stall &stall, Session *session);
    void reportAlive(Session *session);

    const AuthStallBook &book() const { return m_book; }
    std::optional<QString> episodeNoticeID() const { return m_episodeNoticeID; }
    bool isPolling() const { return bool(m_pollCancel); }
    bool isNoticePending() const { return bool(m_noticeCancel); }

    // The text typed into the duty watcher when a crown of that agent stalls.
    static QString dutyNotice(const QString &crownName, const QUuid &crownID, StallAgent agent);

private:
    void scheduleNotice();
    void startPolling();
    void schedulePoll();
    void stopPolling();
    void evaluate();
    void endEpisode();
    void deliverNotice();
    void sessionListChanged();
    void notifyDutyIfCrownStalled(Session *session, StallAgent agent);
    Session *session(const QUuid &id) const;

    const Dependencies m_deps;
    AuthStallBook m_book;
    std::map<StallAgent, QDateTime> m_lastLiveReplyAt;
    std::optional<QString> m_episodeNoticeID;
    PTYStreamAnalyzer::Cancel m_noticeCancel;
    PTYStreamAnalyzer::Cancel m_pollCancel;
    QObject m_observerContext;
    // Timer work holds this weakly: it may outlive a coordinator made for a test.
    const std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
