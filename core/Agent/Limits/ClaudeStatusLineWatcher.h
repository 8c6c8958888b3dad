#pragma once
// Turns the status documents the relay writes into live data: at start it clears
// documents untouched for 30 days and seeds the Claude limits from the newest one; then
// every new or changed document (seen through inotify on the status folder) is parsed,
// recorded in the status-line registry and delivered on the main thread.
// Make it with std::make_shared: its callbacks hold it weakly.

#include "Agent/Limits/ClaudeStatusLineSnapshot.h"
#include "Agent/Limits/LimitsClock.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>

class ClaudeStatusLineRegistry;
class QSocketNotifier;
class SerialQueue;

class ClaudeStatusLineWatcher : public std::enable_shared_from_this<ClaudeStatusLineWatcher>
{
public:
    struct Delivery
    {
        QUuid sessionID; // from the file name
        ClaudeStatusLineSnapshot snapshot;
        LimitsTime observedAt; // the document's modification time

        bool operator==(const Delivery &other) const = default;
    };
    using DeliveryHandler = std::function<void(const Delivery &)>;
    using SeedHandler = std::function<void(const AgentLimits &, LimitsTime)>;

    static std::shared_ptr<ClaudeStatusLineWatcher> shared();
    // Null handlers: the defaults, which hand limits to the shared Claude limits service.
    ClaudeStatusLineWatcher(const QString &directory, std::shared_ptr<ClaudeStatusLineRegistry> registry,
                            DeliveryHandler onDelivery = {}, SeedHandler onSeedLimits = {},
                            LimitsClock::Now now = {});
    ~ClaudeStatusLineWatcher();
    ClaudeStatusLineWatcher(const ClaudeStatusLineWatcher &) = delete;
    ClaudeStatusLineWatcher &operator=(const ClaudeStatusLineWatcher &) = delete;

    // Main thread. May be called again: a second call only re-checks folder and relay.
    void start();
    // Any thread: every document present is delivered again.
    void rescan();
    bool isWatching() const;

    static void defaultDelivery(const Delivery &delivery);
    // Where the default delivery hands a document to the tab it names. The sessions sit
    // above this folder, so they install it themselves; none installed reaches no tab.
    using SessionRoute = void (*)(const QUuid &sessionID, const ClaudeStatusLineSnapshot &snapshot);
    static void setSessionRoute(SessionRoute route);
    static void defaultSeed(const AgentLimits &limits, LimitsTime observedAt);
    // The path when it lies inside Claude Code's projects folder, else absent: a sandboxed
    // worker can write a document for any session, and the transcript is read later.
    static std::optional<QString> trustedTranscriptPath(const std::optional<QString> &path);
    // The path when it lies in the transcript folder of a session working in
    // workingDirectory, else absent: a document is trusted for its own session only.
    static std::optional<QString> sessionTranscriptPath(const std::optional<QString> &path,
                                                        const QString &workingDirectory);

private:
    struct StatusFile
    {
        QUuid sessionID;
        QString path;
        LimitsTime modifiedAt;
    };
    QList<StatusFile> listFiles() const;
    void takeStockOfLaunchTimeFiles();
    void scan();
    void enqueueScan(bool forgetSeen);

    const QString m_directory;
    const std::shared_ptr<ClaudeStatusLineRegistry> m_registry;
    const DeliveryHandler m_onDelivery;
    const SeedHandler m_onSeedLimits;
    const LimitsClock::Now m_now;
    std::unique_ptr<SerialQueue> m_queue;
    int m_inotifyFD = -1;
    QSocketNotifier *m_notifier = nullptr; // lives on m_queue's thread
    QHash<QUuid, LimitsTime> m_lastSeen;   // only on m_queue
};
