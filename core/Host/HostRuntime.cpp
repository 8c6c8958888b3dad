#include "Host/HostRuntime.h"


#include <QDateTime>
#include <QTimer>

HostRuntime::HostRuntime(const QString &configDir, SessionPersistence *persistence, QObject *parent)
    : QObject(parent)
    , m_configDir(configDir)
    , m_persistence(persistence)
{
}

// Open projects go with their shared owners, which release their locks.
HostRuntime::~HostRuntime() = default;

void HostRuntime::addHandler(OperationHandler handler)
{
    m_handlers << std::move(handler);
}

HostAnswer HostRuntime::handle(const QString &op, const QJsonObject &args, const std::shared_ptr<HostPeer> &client)
{
    if (op == QLatin1String("ping")) {
        const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        return QJsonObject{{QStringLiteral("pong"), true}, {QStringLiteral("time"), now}};
    }
    if (op == QLatin1String("host.stop")) {
        if (!onStopRequested)
            return HostError::badArgs(QStringLiteral("this host cannot be stopped from the API"));
        const QJsonValue by = args.value(QStringLiteral("by"));
        const QString requester = by.isString() ? QStringLiteral("client '") + by.toString() + QLatin1Char('\'')
                                                : QStringLiteral("a client");
        // The reply is queued before the stop begins, so the requester hears "stopping".
        QTimer::singleShot(200, this, [this, requester] {
            if (onStopRequested)
                onStopRequested(requester);
        });
        return QJsonObject{{QStringLiteral("stopping"), true}};
    }
    for (const OperationHandler &handler : std::as_const(m_handlers)) {
        if (std::optional<HostAnswer> answer = handler(op, args, client))
            return std::move(*answer);
    }
    return HostError::unknownOp(op);
}

void HostRuntime::registerClient(const std::shared_ptr<HostPeer> &client)
{
    m_clients.insert(client.get(), client);
}

void HostRuntime::unregister(const std::weak_ptr<HostPeer> &client)
{
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        const bool same = !it->owner_before(client) && !client.owner_before(*it);
        it = same ? m_clients.erase(it) : std::next(it);
    }
}

QList<std::shared_ptr<HostPeer>> HostRuntime::clients() const
{
    QList<std::shared_ptr<HostPeer>> live;
    for (const std::weak_ptr<HostPeer> &weak : m_clients) {
        if (std::shared_ptr<HostPeer> client = weak.lock())
            live << client;
    }
    return live;
}

void HostRuntime::broadcast(const QJsonObject &message)
{
    for (const std::shared_ptr<HostPeer> &client : clients())
        client->send(message);
}

