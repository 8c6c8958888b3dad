#include "Telemetry/TelemetryPing.h"

#include "Telemetry/TelemetryInstallID.h"

#include "Agent/Providers/AgentProvider.h"
#include "Diagnostics/OrderedJsonWriter.h"
#include "AppSettings.h"
#include "Platform/BuildNumber.h"
#include "Platform/OsVersion.h"
#include "Platform/ReplaceableShared.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebService.h"
#include "ProductIdentity.h"
#include "QRVNAppDelegate.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "Updates/QRVNUpdater.h"

#include <QCoreApplication>
#include <QTimer>

namespace {
constexpr int timeoutMs = 5000;
}

TelemetryPing::TelemetryPing(std::optional<QUrl> endpoint, QString channel, UserDefaults *defaults,
                             SnapshotProvider snapshotProvider, Clock now)
    : m_endpoint(std::move(endpoint))
    , m_channel(channel.isEmpty() ? ProductIdentity::current().channel : std::move(channel))
    , m_defaults(defaults ? defaults : &UserDefaults::standard())
    , m_snapshotProvider(snapshotProvider ? std::move(snapshotProvider) : SnapshotProvider(&TelemetryPing::liveSnapshot))
    , m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
}

TelemetryPing::~TelemetryPing()
{
    delete m_heartbeatTimer.data();
}

void TelemetryPing::start()
{
    if (!AppSettings::telemetryEnabled() || m_heartbeatTimer)
        return;
    m_launchedAt = m_now();
    send(QStringLiteral("launch"));
    // Parented to the application so it is gone before the event loop it needs; the
    // pointer notices.
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(heartbeatSeconds * 1000);
    QObject::connect(timer, &QTimer::timeout, timer, [this] { send(QStringLiteral("heartbeat")); });
    timer->start();
    m_heartbeatTimer = timer;
}

void TelemetryPing::stop()
{
    delete m_heartbeatTimer.data();
    m_heartbeatTimer = nullptr;
    if (!AppSettings::telemetryEnabled() || !m_launchedAt)
        return;
    send(QStringLiteral("quit"));
    m_launchedAt.reset();
}

void TelemetryPing::send(const QString &event)
{
    if (!AppSettings::telemetryEnabled())
        return;
    const qint64 uptime = m_launchedAt ? m_launchedAt->secsTo(m_now()) : 0;
    const Snapshot snapshot = m_snapshotProvider();
    qint64 merges = 0;
    {
        std::lock_guard lock(m_mergeCountLock);
        merges = m_mergeCount;
        m_mergeCount = 0;
    }
    const QByteArray body = encode(installID(), event, m_channel, uptime, snapshot, merges);
    WebService::postJson(m_endpoint.value_or(defaultEndpoint()), body, timeoutMs, nullptr);
}

QString TelemetryPing::installID()
{
    return TelemetryInstallID::read(*m_defaults);
}

TelemetryPing &TelemetryPing::shared()
{
    return ReplaceableShared<TelemetryPing>::get();
}

void TelemetryPing::setShared(TelemetryPing *replacement)
{
    ReplaceableShared<TelemetryPing>::set(replacement);
}

void TelemetryPing::recordMerge()
{
    std::lock_guard lock(m_mergeCountLock);
    ++m_mergeCount;
}

qint64 TelemetryPing::mergeCount() const
{
    std::lock_guard lock(m_mergeCountLock);
    return m_mergeCount;
}

QUrl TelemetryPing::defaultEndpoint()
{
    return WebService::url(QStringLiteral("/api/telemetry/ping/"));
}

const QStringList &TelemetryPing::agentIDs()
{
    static const QStringList ids{QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("grok")};
    return ids;
}

qint64 TelemetryPing::buildNumber(const QString &text)
{
    return BuildNumber::parse(text).value_or(0);
}

QString TelemetryPing::osVersionString()
{
    return OsVersion::current().shortText();
}

TelemetryPing::Snapshot TelemetryPing::liveSnapshot()
{
    QList<SessionManager *> managers;
    if (QRVNAppDelegate *delegate = QRVNAppDelegate::shared()) {
        for (QRVNWindowController *controller : delegate->windowControllers())
            managers << controller->sessionManager();
    }
    return count(managers);
}

TelemetryPing::Snapshot TelemetryPing::count(const QList<SessionManager *> &managers)
{
    Snapshot snapshot;
    snapshot.windows = int(managers.size());
    for (const QString &id : agentIDs())
        snapshot.agents.insert(id, 0);
    for (SessionManager *manager : managers) {
        if (!manager)
            continue;
        for (const Session *session : manager->sessions()) {
            if (session->isDismissed() || session->state() == SessionState::exited
                || session->agent().id() == QLatin1String("shell"))
                continue;
            ++snapshot.sessions;
            if (session->role() == SessionRole::orchestrator)
                ++snapshot.crowns;
            if (session->parentOrchestratorId())
                ++snapshot.workers;
            if (session->role() == SessionRole::duty)
                ++snapshot.duty;
            const auto agent = snapshot.agents.find(session->agent().id());
            if (agent != snapshot.agents.end())
                ++agent.value();
        }
    }
    return snapshot;
}

QByteArray TelemetryPing::encode(const QString &installID, const QString &event, const QString &channel,
                                 qint64 uptimeSeconds, const Snapshot &snapshot, qint64 merges)
{
    // The service reads the ping in its documented key order.
    OrderedJsonWriter writer;
    writer.beginObject()
        .key(QStringLiteral("install_id")).string(installID)
        .key(QStringLiteral("app_version")).string(QRVNUpdater::currentVersion())
        .key(QStringLiteral("build")).integer(buildNumber(BuildNumber::text()))
        .key(QStringLiteral("os_version")).string(osVersionString())
        .key(QStringLiteral("event")).string(event)
        .key(QStringLiteral("channel")).string(channel)
        .key(QStringLiteral("uptime_seconds")).integer(uptimeSeconds)
        .key(QStringLiteral("windows")).integer(snapshot.windows)
        .key(QStringLiteral("sessions")).integer(snapshot.sessions)
        .key(QStringLiteral("crowns")).integer(snapshot.crowns)
        .key(QStringLiteral("workers")).integer(snapshot.workers)
        .key(QStringLiteral("duty")).integer(snapshot.duty)
        .key(QStringLiteral("agents")).beginObject();
    for (const QString &id : agentIDs())
        writer.key(id).integer(snapshot.agents.value(id, 0));
    writer.endObject().key(QStringLiteral("merges")).integer(merges).endObject();
    return writer.take();
}
