#include "RealHost.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostAuth.h"
#include "Host/HostProtocol.h"
#include "Host/HostSocketPath.h"
#include "Host/HostToken.h"
#include "Platform/WakeMonitor.h"
#include "ProductIdentity.h"
#include "Remote/FDHostTransport.h"
#include "Remote/HostClientPool.h"
#include "Remote/LocalHostTransport.h"
#include "Remote/RemoteHost.h"

#include <QDBusConnection>
#include <QtTest>

#include <csignal>
#include <mutex>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestFile_HostLocalLinkTest {
namespace {
using State = HostClient::State;

QString configDir()
{
    return ProductIdentity::current().configDirPath();
}

void writeToken(const QByteArray &token)
{
    QDir().mkpath(configDir());
    const QString path = HostToken::path(configDir());
    QFile::remove(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(token);
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// A socket at the host's path in our runtime folder, listening; the caller accepts.
int listenAtHostPath()
{
    const std::optional<QString> path = HostSocketPath::serverPath();
    if (!path)
        return -1;
    QFile::remove(*path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(*path);
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A pool for these tests: the application's transports, short back-off, no system bus.
std::unique_ptr<HostClientPool> makePool(const QList<double> &backoff, WakeMonitor &wake)
{
    return std::make_unique<HostClientPool>(&HostClientPool::makeTransport, backoff, 0, 5, &wake, 3000);
}
}

// This computer's host over its local socket: the texts without a host, the one
// authentication line, the token kept from a socket another user serves, and a real
// `quorvane host` reached, refused, suspended, stopped and restarted.
class HostLocalLinkTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { QFile::remove(HostToken::path(configDir())); }

    void withoutHost()
    {
        HostTransportResult made = LocalHostTransport::make(configDir());
        QVERIFY(!made.transport);
        QCOMPARE(made.error, QStringLiteral("Quorvane host mode is not set up on this computer"));
        writeToken(QByteArray(64, 'a'));
        made = LocalHostTransport::make(configDir());
        QVERIFY(!made.transport);
        QCOMPARE(made.error, QStringLiteral("Quorvane host is not running on this computer"));
        // The pool's way to this computer's host is the same, never ssh.
        made = HostClientPool::makeTransport(RemoteHost::localHostID());
        QCOMPARE(made.error, QStringLiteral("Quorvane host is not running on this computer"));
    }

    // The token never crosses the socket: the client opens with a nonce alone, and only a
    // listener that proves it knows the token gets the client's proof; one that cannot
    // gets nothing more, and the link ends with the reason. The sign-in is the link's
    // own: making it waits for no answer, and what the client writes meanwhile follows
    // the proof.
    void signInExchange_data()
    {
        QTest::addColumn<bool>("proves");
        QTest::newRow("the host") << true;
        QTest::newRow("an impostor") << false;
    }
    void signInExchange()
    {
        QFETCH(bool, proves);
        const QString token(64, QLatin1Char('b'));
        writeToken(token.toUtf8() + "\n");
        const int server = listenAtHostPath();
        QVERIFY(server >= 0);
        HostTransportResult made = LocalHostTransport::make(configDir());
        QVERIFY2(made.transport, qPrintable(made.error));
        QVERIFY(dynamic_cast<FDHostTransport *>(made.transport.get()));
        std::mutex lock;
        std::optional<std::optional<QString>> ended;
        QVERIFY(!made.transport->start([](const QByteArray &) {},
                                       [&](const std::optional<QString> &reason) {
                                           std::lock_guard guard(lock);
                                           ended = reason;
                                       }));
        const QByteArray hello = HostProtocol::encode({{"op", "hello"}});
        made.transport->write(hello);
        const int peer = ::accept(server, nullptr, nullptr);
        QVERIFY(peer >= 0);
        const auto readLine = [peer] {
            QByteArray line;
            char c;
            while (::read(peer, &c, 1) == 1 && c != '\n')
                line += c;
            return line;
        };
        const QJsonObject opening = HostProtocol::decode(readLine()).value_or(QJsonObject());
        QCOMPARE(opening.keys(), QStringList({"nonce", "op"}));
        QVERIFY(HostAuth::isNonce(opening.value("nonce")));
        const QString clientNonce = opening.value("nonce").toString();
        const QString hostNonce(64, QLatin1Char('c'));
        const QString proof = proves ? HostAuth::hostProof(token, clientNonce, hostNonce) : QString(64, QLatin1Char('0'));
        const QByteArray challenge = HostProtocol::encode(HostAuth::challenge(hostNonce, proof));
        QCOMPARE(::write(peer, challenge.constData(), size_t(challenge.size())), ssize_t(challenge.size()));
        if (proves) {
            QCOMPARE(readLine() + '\n',
                     HostProtocol::encode(HostAuth::answer(HostAuth::clientProof(token, hostNonce, clientNonce))));
            QCOMPARE(readLine() + '\n', hello);
            std::lock_guard guard(lock);
            QVERIFY(!ended);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(([&] { std::lock_guard guard(lock); return ended.has_value(); })(), 20000);
            {
                std::lock_guard guard(lock);
                QCOMPARE(*ended, std::optional<QString>(
                                     QStringLiteral("the socket's owner did not prove it is this user's host")));
            }
            char c;
            QCOMPARE(::read(peer, &c, 1), ssize_t(0)); // closed, nothing more sent
        }
        made.transport.reset();
        ::close(peer);
        ::close(server);
    }

    // Root can place a socket in our folder that another user serves: it gets no token.
    void tokenOnlyToOurUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to serve a socket as another user");
        writeToken(QByteArray(64, 'c'));
        const std::optional<QString> path = HostSocketPath::serverPath();
        QVERIFY(path);
        QFile::remove(*path);
        int report[2];
        QVERIFY(::pipe(report) == 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Binds as root in the private folder, then serves as nobody.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray bytes = QFile::encodeName(*path);
            std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
            if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::setgid(65534) != 0
                || ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
                ::_exit(1);
            (void)!::write(report[1], "L", 1);
            ::alarm(10);
            const int peer = ::accept(fd, nullptr, nullptr);
            char buffer[256];
            ssize_t total = 0, n;
            while ((n = ::read(peer, buffer, sizeof buffer)) > 0)
                total += n;
            const char got = total > 0 ? 'T' : '0';
            (void)!::write(report[1], &got, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        char state = 0;
        QCOMPARE(::read(report[0], &state, 1), ssize_t(1));
        QCOMPARE(state, 'L');
        const HostTransportResult made = LocalHostTransport::make(configDir());
        QVERIFY(!made.transport);
        QCOMPARE(made.error, QStringLiteral("Quorvane host is not running on this computer"));
        char got = 0;
        QCOMPARE(::read(report[0], &got, 1), ssize_t(1));
        QCOMPARE(got, '0'); // the connection closed with nothing sent
        ::close(report[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        QFile::remove(*path);
    }

    // A host that stopped (suspended from its terminal, held by a debugger) holds no
    // window: its sign-in is awaited on the link's own thread, and once its queue of
    // connections not yet taken is full the link says so at once; connect() waited there
    // for as long as the host stayed stopped, with every window of the application.
    void stoppedHost()
    {
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        QCOMPARE(::kill(pid_t(host.pid()), SIGSTOP), 0);
        const struct Resume
        {
            pid_t pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{pid_t(host.pid())};
        WakeMonitor wake(QDBusConnection(QStringLiteral("no-bus")));
        auto pool = makePool({0.2}, wake);
        const QUuid id = RemoteHost::localHostID();
        QStringList texts;
        HostClient *client = pool->acquire(id);
        QObject::connect(client, &HostClient::stateChanged, client, [&texts, client] { texts << client->stateText(); });
        // Acquiring waited for no answer: the link is still signing in.
        QCOMPARE(client->state(), State::connecting);
        QTRY_VERIFY_WITH_TIMEOUT(texts.contains(QStringLiteral("the host did not answer in time")), 30000);

        // The stopped host takes no connection: fill its queue, as retries of a host
        // stopped for long do.
        for (int i = 0; i < 256; ++i) {
            const HostSocketPath::Attempt attempt = HostSocketPath::connectWithoutWaiting();
            if (attempt.connection)
                ::close(attempt.connection->fd);
            if (attempt.busy)
                break;
        }
        QVERIFY(HostSocketPath::connectWithoutWaiting().busy);
        QTRY_VERIFY_WITH_TIMEOUT(texts.contains(QStringLiteral("Quorvane host on this computer is not answering")), 30000);

        // Resumed: the retries reach it.
        QCOMPARE(::kill(pid_t(host.pid()), SIGCONT), 0);
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 30000);
        QCOMPARE(client->hello()->pid, host.pid());
        pool->release(id);
        QVERIFY(host.stop());
    }

    void realHost()
    {
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        WakeMonitor wake(QDBusConnection(QStringLiteral("no-bus")));
        auto pool = makePool({0.3, 0.6, 1.2}, wake);
        const QUuid id = RemoteHost::localHostID();
        HostClient *client = pool->acquire(id);
        QCOMPARE(client->label(), QStringLiteral("10CA1000"));
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);
        QCOMPARE(client->hello()->pid, host.pid());
        QCOMPARE(client->hello()->protocolVersion, 1);

        // A token the host does not know: refused, and the refusal is the state's text.
        const QString tokenPath = HostToken::path(configDir());
        QFile saved(tokenPath);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray token = saved.readAll();
        saved.close();
        writeToken(QByteArray(64, '0'));
        pool->release(id);
        client = pool->acquire(id);
        // With another token the host's proof does not check out: nothing is sent past the
        // nonce, and the link stays down with the reason.
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::offline, 10000);
        QVERIFY(client->stateText().contains(QStringLiteral("did not prove it is this user's host")));
        writeToken(token);
        client->reconnectNow();
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);

        // Stopped: offline, retried with the growing back-off; reconnecting by hand starts
        // the back-off over.
        QVERIFY2(host.stop(), qPrintable(host.log()));
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::offline, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(client->retryDelay(), 1.2, 10000);
        QCOMPARE(client->stateText(), QStringLiteral("Quorvane host is not running on this computer"));
        client->reconnectNow();
        QCOMPARE(client->state(), State::offline);
        QCOMPARE(client->retryDelay(), 0.3);

        // Restarted: reached again by the retries alone.
        RealHost again;
        QVERIFY2(again.start(), qPrintable(again.log()));
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);
        QCOMPARE(client->hello()->pid, again.pid());
        pool->release(id);
        QCOMPARE(client->state(), State::idle);
        QVERIFY(!pool->client(id));
        QVERIFY(again.stop());
    }
};

QRVN_TEST(HostLocalLinkTest)
} // namespace TestFile_HostLocalLinkTest

#include "HostLocalLinkTest.moc"
