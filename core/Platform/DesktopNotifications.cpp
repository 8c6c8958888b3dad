/*
 * Sends notices and launcher counts over D-Bus and turns clicks on the notices back into the
 * caller's identifiers. A notice goes from post, through a hold until the service's capabilities
 * are known, to postNow, which lets one Notify per identifier be in flight, and on to send. The
 * reply to send stores the service's id, which the next notice with that identifier names as the
 * one to replace, and starts the next waiting notice. Two maps, identifier to id and id to
 * identifier, are kept in step by the replies and the closing signal. Replies arrive through the
 * event loop, so the thread that owns the object must run one.
 */
#include "Platform/DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <utility>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString describe(const QDBusError &error)
{
    return error.name() + QStringLiteral(": ") + error.message();
}

QDBusConnection defaultBus()
{
    return QDBusConnection::sessionBus();
}
}

DesktopNotifications::DesktopNotifications(std::optional<QDBusConnection> bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus.value_or(defaultBus()))
{
    // Without a bus there is nothing to subscribe to; the object stays usable, and its calls
    // report the missing bus or do nothing.
    if (!m_bus.isConnected())
        return;
    // Only from the service itself (whichever program owns its name at the time): any other
    // program on the bus could send these signals and bring a tab forward with a click, or
    // make a notice stand beside the one it should replace.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
}

DesktopNotifications::~DesktopNotifications() = default;

std::optional<QString> DesktopNotifications::unavailableReason() const
{
    if (!m_bus.isConnected())
        return QStringLiteral("no D-Bus session bus");
    // Known only from a failed reply, so before the first answer this method names no reason even
    // if no service is there.
    if (m_missingService)
        return QStringLiteral("no notification service on the session bus (") + *m_missingService + QLatin1Char(')');
    return std::nullopt;
}

bool DesktopNotifications::isServiceMissing(const QString &errorName)
{
    // These two errors mean that no program owns the service's name. Other errors may come from a
    // running service and do not mark it as missing.
    return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
           || errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

void DesktopNotifications::requestCapabilities(Done done)
{
    if (!m_bus.isConnected()) {
        // Here done runs before the call returns; otherwise it runs later, from the reply.
        done(QStringLiteral("no D-Bus session bus"));
        return;
    }
    // The length of this list doubles as the "in flight" mark: the first waiter sends the call and
    // later ones only join it.
    m_capabilityWaiters.append(std::move(done));
    if (m_capabilityWaiters.size() > 1)
        return; // the question is out already
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        std::optional<QString> error;
        // A failed question leaves earlier capabilities as they were, and if there were none they
        // stay unknown, so the next batch of notices asks again.
        if (reply.isError()) {
            if (isServiceMissing(reply.error().name()))
                m_missingService = reply.error().name();
            error = describe(reply.error());
        } else {
            m_capabilities = reply.value();
            m_capabilitiesKnown = true;
            m_missingService.reset();
        }
        // The list is emptied before the callbacks run, so a waiter that asks again sends a new
        // call instead of joining one that has already ended.
        const QList<Done> waiters = std::exchange(m_capabilityWaiters, {});
        for (const Done &waiter : waiters)
            waiter(error);
    });
}

QString DesktopNotifications::bodyText(const QString &body) const
{
    // A service that reads markup would take "<" and "&" in a session's or a host's name
    // as tags: links, images, or a body it refuses to show.
    if (m_capabilitiesKnown && !m_capabilities.contains(QStringLiteral("body-markup")))
        return body;
    QString escaped = body;
    // "&" has to go first: "a<b" becomes "a&lt;b", whereas replacing it last would turn that into
    // "a&amp;lt;b".
    escaped.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
        .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
        .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return escaped;
}

void DesktopNotifications::post(const QString &identifier, const QString &appName, const QString &title,
                                const QString &body, Done done)
{
    if (!m_bus.isConnected()) {
        done(QStringLiteral("no D-Bus session bus"));
        return;
    }
    Waiting notice{appName, title, body, std::move(done)};
    if (m_capabilitiesKnown) {
        postNow(identifier, std::move(notice));
        return;
    }
    // Asked again for each batch: a service that started after us is asked once it is there.
    m_heldForCapabilities.append({identifier, std::move(notice)});
    if (m_heldForCapabilities.size() > 1)
        return;
    // The error is ignored on purpose: the held notices go out in either case, and each done then
    // hears the result of its own Notify.
    requestCapabilities([this](const std::optional<QString> &) {
        const QList<QPair<QString, Waiting>> held = std::exchange(m_heldForCapabilities, {});
        for (const auto &[heldIdentifier, heldNotice] : held)
            postNow(heldIdentifier, heldNotice);
    });
}

void DesktopNotifications::postNow(const QString &identifier, Waiting notice)
{
    // The key's presence, even with an empty list, means that a Notify for this identifier is
    // unanswered.
    if (const auto it = m_waiting.find(identifier); it != m_waiting.end()) {
        it->append(std::move(notice));
        return;
    }
    m_waiting.insert(identifier, {});
    send(identifier, notice);
}

// Expects the identifier's key in m_waiting, set by postNow or kept by the previous reply. The
// body is escaped here, not in post, so that it follows the capabilities known at sending time.
void DesktopNotifications::send(const QString &identifier, const Waiting &notice)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The urgency must travel as a single byte, hence the uchar; 1 is normal.
    const QVariantMap hints{{QStringLiteral("sound-name"), QStringLiteral("message-new-instant")},
                            {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
    // The arguments are positional and typed. The id is 0 when there is nothing to replace, the
    // actions are a key followed by its label, and -1 leaves the display time to the service.
    call << notice.appName << m_serverIDs.value(identifier, 0u) << QString() << notice.title
         << bodyText(notice.body) << QStringList{QStringLiteral("default"), QStringLiteral("Show")} << hints
         << qint32(-1);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, identifier, done = notice.done](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            if (isServiceMissing(reply.error().name()))
                m_missingService = reply.error().name();
        } else {
            m_missingService.reset();
            const uint id = reply.value();
            // If the service answers a replacement of id 7 with id 9, the entry for 7 is dropped,
            // so a late signal for 7 finds nothing.
            if (const uint old = m_serverIDs.value(identifier, 0u); old != 0 && old != id)
                m_identifiers.remove(old);
            m_serverIDs.insert(identifier, id);
            m_identifiers.insert(id, identifier);
        }
        // The next waiting notice goes out before done runs, which may post again.
        if (auto it = m_waiting.find(identifier); it != m_waiting.end()) {
            // With nothing waiting the key goes, and the next post is sent directly. Otherwise the
            // key stays, as the next notice is now in flight. This happens after an error too, so
            // one failure does not hold up the queue.
            if (it->isEmpty()) {
                m_waiting.erase(it);
            } else {
                const Waiting next = it->takeFirst();
                // The service's id was stored just above, so this notice replaces the one just
                // answered.
                send(identifier, next);
            }
        }
        done(reply.isError() ? std::optional<QString>(describe(reply.error())) : std::nullopt);
    });
}

void DesktopNotifications::setLauncherCount(const QString &desktopId, int count)
{
    if (!m_bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/quorvane"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    // A count of 0 hides the number instead of showing a zero.
    const QVariantMap properties{{QStringLiteral("count"), qint64(count)},
                                 {QStringLiteral("count-visible"), count > 0}};
    signal << QString(QStringLiteral("application://") + desktopId + QStringLiteral(".desktop")) << properties;
    m_bus.send(signal);
}

void DesktopNotifications::onActionInvoked(uint id, const QString &actionKey)
{
    // Every service delivers its signals to every client; only our own ids count.
    const auto it = m_identifiers.constFind(id);
    // "default" is the key send attaches to each notice.
    if (it == m_identifiers.cend() || actionKey != QLatin1String("default"))
        return;
    Q_EMIT activated(*it);
}

void DesktopNotifications::onNotificationClosed(uint id, uint)
{
    const QString identifier = m_identifiers.take(id);
    // The id is forgotten only while it is still the current one; the next notice with this
    // identifier then starts afresh with id 0.
    if (!identifier.isEmpty() && m_serverIDs.value(identifier) == id)
        m_serverIDs.remove(identifier);
}

#include "moc_DesktopNotifications.cpp"
