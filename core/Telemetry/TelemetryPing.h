#pragma once
// Anonymous usage pings to the product's web service while the owner allows them: one at
// launch, a heartbeat every 300 s and one at quit, each with a count of what is open.

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <mutex>
#include <optional>

class QTimer;
class SessionManager;
class UserDefaults;

class TelemetryPing
{
public:
    struct Snapshot
    {
        int windows = 0;
        int sessions = 0;
        int crowns = 0;
        int workers = 0;
        int duty = 0;
        QMap<QString, int> agents; // by agent id; the ids of agentIDs() are always sent
    };
    using SnapshotProvider = std::function<Snapshot()>;
    using Clock = std::function<QDateTime()>;

    // Empty arguments take the defaults: the web service's ping address (resolved at every
    // ping), the running flavour's channel, the standard defaults, liveSnapshot and the
    // system clock.
    explicit TelemetryPing(std::optional<QUrl> endpoint = std::nullopt, QString channel = QString(),
                           UserDefaults *defaults = nullptr, SnapshotProvider snapshotProvider = {},
                           Clock now = {});
    virtual ~TelemetryPing();
    TelemetryPing(const TelemetryPing &) = delete;
    TelemetryPing &operator=(const TelemetryPing &) = delete;

    // Main thread.
    virtual void start();
    virtual void stop();
    void send(const QString &event);
    bool isRunning() const { return !m_heartbeatTimer.isNull(); }

    // Made and stored on first read; the diagnostics upload carries the same id.
    QString installID();

    // The instance in use: a replacement a test set, else the one this build has.
    static TelemetryPing &shared();
    static void setShared(TelemetryPing *replacement);

    // Merges a review panel made since the last ping. Any thread.
    void recordMerge();
    qint64 mergeCount() const;

    static constexpr const char *installIdKey = "quorvane.telemetry.installId";
    static constexpr int heartbeatSeconds = 300;
    static QUrl defaultEndpoint();
    static const QStringList &agentIDs();
    // 0 when the text is not a usable build number.
    static qint64 buildNumber(const QString &text);
    static QString osVersionString();
    static Snapshot liveSnapshot();
    // What is open in these project windows, one session manager each.
    static Snapshot count(const QList<SessionManager *> &managers);
    // The ping's JSON, keys in their documented order.
    static QByteArray encode(const QString &installID, const QString &event, const QString &channel,
                             qint64 uptimeSeconds, const Snapshot &snapshot, qint64 merges);

private:
    std::optional<QUrl> m_endpoint;
    QString m_channel;
    UserDefaults *m_defaults;
    SnapshotProvider m_snapshotProvider;
    Clock m_now;
    QPointer<QTimer> m_heartbeatTimer;
    std::optional<QDateTime> m_launchedAt;
    mutable std::mutex m_mergeCountLock;
    qint64 m_mergeCount = 0;
};
