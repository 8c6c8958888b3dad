#pragma once
// Turns each worker's turn-finish marker into one relay to the worker's crown. Markers
// left from before this launch are held until the projects' sessions are restored, then
// delivered, or dropped once the 120 s hold is over. One shared instance per process;
// start() and the delivery calls belong to the main thread, scans run on the watcher's
// own queue.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <limits>
#include <memory>
#include <optional>

class QSocketNotifier;
class SerialQueue;

class OrchEventsWatcher : public std::enable_shared_from_this<OrchEventsWatcher>
{
public:
    // Runs work on the main thread after the delay (seconds).
    using Scheduler = std::function<void(double seconds, std::function<void()> work)>;
    // Seconds on a clock that never goes back.
    using Clock = std::function<double()>;

    struct Options
    {
        std::optional<QString> directory; // default: OrchEvents::eventsDirectory()
        Scheduler scheduler;              // default: the main queue's timers
        Clock clock;                      // default: a steady clock
    };

    static constexpr double holdSeconds = 120.0;

    static const std::shared_ptr<OrchEventsWatcher> &shared();
    static std::shared_ptr<OrchEventsWatcher> make(Options options = {});
    ~OrchEventsWatcher();
    OrchEventsWatcher(const OrchEventsWatcher &) = delete;
    OrchEventsWatcher &operator=(const OrchEventsWatcher &) = delete;

    // Prepares the folder on every call; takes stock and starts watching once.
    void start();
    bool isWatching() const { return m_started; }
    QString directory() const;
    // Settles the markers held since launch against the sessions every host holds now.
    void deliverPendingAfterRestore();
    // Main thread: the relay of one turn-finish to the session's own manager.
    static void deliverTurnFinished(const QUuid &sessionID);

    // Runs fn on the watcher's queue, between two scans (tests use it to make several
    // file changes count as one).
    void runBetweenScans(const std::function<void()> &fn);

private:
    explicit OrchEventsWatcher(Options options);
    void takeStockOfLaunchTimeEvents();
    void scan();
    void drainNotifications();
    void settle(const QSet<QUuid> &liveIDs);
    QString markerPath(const QUuid &id) const;

    Options m_options;
    std::unique_ptr<SerialQueue> m_queue;
    bool m_started = false; // main thread
    // Queue only:
    int m_dirFD = -1;
    QSocketNotifier *m_notifier = nullptr;
    QList<QUuid> m_pendingAtLaunch;
    QHash<QUuid, QString> m_pendingNames;
    double m_holdDeadline = -std::numeric_limits<double>::infinity();
};
