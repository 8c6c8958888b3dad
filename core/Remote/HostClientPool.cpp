#include "Remote/HostClientPool.h"

#include "Platform/UserHome.h"
#include "Platform/WakeMonitor.h"
#include "ProductIdentity.h"
#include "Remote/LocalHostTransport.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostStore.h"
#include "Remote/SSHHostTransport.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace {
const QList<double> kBackoff{1, 2, 4, 8, 15, 30};
constexpr double kPingInterval = 20;
constexpr int kWakeDelayMs = 3000;

HostClientPool *sharedPool = nullptr;

// A client's write queue stops through the event system, which the application's own
// teardown has already taken down by the time it deletes its children: a client still
// held then (a window left open at quit) would wait for its queue for ever. The pool
// goes first, from the application's post routines.
void dropSharedPool()
{
    delete sharedPool;
    sharedPool = nullptr;
}
}

HostClientPool &HostClientPool::shared()
{
    if (!sharedPool) {
        sharedPool = new HostClientPool(QCoreApplication::instance());
        qAddPostRoutine(dropSharedPool);
    }
    return *sharedPool;
}

HostClientPool::HostClientPool(QObject *parent)
    : HostClientPool(&HostClientPool::makeTransport, kBackoff, kPingInterval, HostClient::defaultTimeout, nullptr,
                     kWakeDelayMs, parent)
{
}

HostClientPool::HostClientPool(Factory factory, const QList<double> &backoff, double pingInterval,
                               double requestTimeout, WakeMonitor *wake, int wakeDelayMs, QObject *parent)
    : QObject(parent)
    , m_factory(std::move(factory))
    , m_backoff(backoff)
    , m_pingInterval(pingInterval)
    , m_requestTimeout(requestTimeout)
    , m_wake(wake)
    , m_wakeDelayMs(wakeDelayMs)
{
}

HostClientPool::~HostClientPool() = default;

HostClient *HostClientPool::acquire(const QUuid &hostID)
{
    m_users[hostID] += 1;
    if (HostClient *existing = m_clients.value(hostID)) {
        existing->connect();
        return existing;
    }
    const QString label = hostID.toString(QUuid::WithoutBraces).toUpper().left(8);
    auto *client = new HostClient(
        label, m_backoff, m_pingInterval, m_requestTimeout,
        [factory = m_factory, hostID] { return factory(hostID); }, this);
    m_clients.insert(hostID, client);
    observeWake();
    client->connect();
    return client;
}

void HostClientPool::release(const QUuid &hostID)
{
    const int left = m_users.value(hostID, 1) - 1;
    m_users.insert(hostID, std::max(left, 0));
    if (left >= 1)
        return;
    if (HostClient *client = m_clients.take(hostID)) {
        client->disconnect();
        // Holders that still point at it see it go on a later turn, not in their own call.
        client->deleteLater();
    }
}

void HostClientPool::reconnect(const QUuid &hostID)
{
    if (HostClient *client = m_clients.value(hostID))
        client->reconnectNow();
}

void HostClientPool::observeWake()
{
    if (m_observingWake)
        return;
    m_observingWake = true;
    WakeMonitor *wake = m_wake ? m_wake : &WakeMonitor::shared();
    QObject::connect(wake, &WakeMonitor::didWake, this, [this] {
        // The network comes back a moment after the wake itself.
        QTimer::singleShot(m_wakeDelayMs, this, [this] {
            for (HostClient *client : std::as_const(m_clients))
                client->reconnectNow();
        });
    });
}

HostTransportResult HostClientPool::makeTransport(const QUuid &hostID)
{
    if (hostID == RemoteHost::localHostID())
        return LocalHostTransport::make(ProductIdentity::current().configDirPath());
    const std::optional<RemoteHost> host = RemoteHostStore::shared().host(hostID);
    if (!host)
        return {nullptr, QStringLiteral("this host is no longer in Remote Hosts")};
    const RemoteCommand::SshLine line = RemoteCommand::hostAttachSSHArguments(*host, UserHome::path());
    if (!line.ok())
        return {nullptr, line.refusal};
    return {std::make_unique<SSHHostTransport>(RemoteCommand::sshProgram(), line.arguments), QString()};
}
