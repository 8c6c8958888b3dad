// Update check figures: one cycle of the real feed driver over a 200 MB payload served on
// loopback, with the event loop's longest stall measured by a 1 ms timer: over the whole
// cycle, and from the moment the server has sent the last byte until the build is
// verified and placed (the check of the signed digest, the unpacking and the move).
// Goal: no stall of 50 ms or more. For comparison it prints what one Ed25519 check over
// the whole payload, in one call on this thread as before, takes.

#include "Platform/Ed25519Signature.h"
#include "Platform/InstallLayout.h"
#include "Platform/TestHost.h"
#include "Updates/SignedUpdateDriver.h"
#include "Updates/UpdateManifest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr qint64 payloadBytes = 200 * 1000 * 1000;

QByteArray tool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    process.waitForFinished(30000);
    return process.readAllStandardOutput();
}

// Answers "/feed" with the feed and anything else with the payload file, one request per
// connection, on a thread of its own so that serving costs the measured loop nothing.
class Server
{
public:
    explicit Server(const QString &payloadPath)
        : m_payload(QFile::encodeName(payloadPath))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~Server()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    quint16 port() const { return m_port; }
    void setFeed(const QByteArray &feed)
    {
        std::lock_guard lock(m_lock);
        m_feed = feed;
    }
    std::atomic<qint64> payloadSentAt{-1}; // ms on the shared clock
    QElapsedTimer *clock = nullptr;

private:
    void serve()
    {
        for (;;) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            QByteArray request;
            char buffer[4096];
            while (!request.contains("\r\n\r\n")) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, n);
            }
            if (request.startsWith("GET /feed ")) {
                std::lock_guard lock(m_lock);
                const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(m_feed.size()) +
                                          "\r\nConnection: close\r\n\r\n" + m_feed;
                ::write(client, answer.constData(), size_t(answer.size()));
            } else {
                const int file = ::open(m_payload.constData(), O_RDONLY | O_CLOEXEC);
                struct stat st {};
                ::fstat(file, &st);
                const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(qint64(st.st_size)) +
                                        "\r\nConnection: close\r\n\r\n";
                ::write(client, head.constData(), size_t(head.size()));
                off_t offset = 0;
                while (offset < st.st_size) {
                    if (::sendfile(client, file, &offset, size_t(st.st_size - offset)) <= 0)
                        break;
                }
                ::close(file);
                payloadSentAt = clock->elapsed();
            }
            ::shutdown(client, SHUT_WR);
            while (::read(client, buffer, sizeof buffer) > 0) {
            }
            ::close(client);
        }
    }

    std::mutex m_lock;
    QByteArray m_feed;
    QByteArray m_payload;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// Takes the build as the coordinator would, holding the install; ends the loop when the
// update is placed or the cycle fails.
class Delegate : public UpdateDriverDelegate
{
public:
    std::function<void()> done;
    std::optional<QString> failure;
    std::optional<UpdateError> vetUpdate(const UpdateItem &) override { return std::nullopt; }
    void updateExtracted(const UpdateItem &) override { done(); }
    void updateWillInstall(const UpdateItem &) override {}
    bool installOnQuit(const UpdateItem &, std::function<void()>) override { return true; }
    bool postponeRelaunch(const UpdateItem &, std::function<void()>) override { return true; }
    void updateCycleFinished(const std::optional<UpdateError> &error) override
    {
        if (error) {
            failure = error->description;
            done();
        }
    }
};
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The driver takes plain http on loopback only in a test run.
    TestHost::setActive(true);
    QTemporaryDir dir;
    const QString payloadPath = dir.path() + QStringLiteral("/payload");
    {
        QFile file(payloadPath);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(4 << 20, Qt::Uninitialized);
        QRandomGenerator generator(200);
        generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        for (qint64 written = 0; written < payloadBytes; written += block.size())
            file.write(block.constData(), std::min<qint64>(block.size(), payloadBytes - written));
    }
    const QString key = dir.path() + QStringLiteral("/key.pem");
    tool({"genpkey", "-algorithm", "ed25519", "-out", key});
    const QByteArray publicKey = Ed25519Signature::rawPublicKey(tool({"pkey", "-in", key, "-pubout"}));

    QFile payloadFile(payloadPath);
    payloadFile.open(QIODevice::ReadOnly);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&payloadFile);
    payloadFile.close();
    const UpdateManifest manifest{QStringLiteral("2.0"), QStringLiteral("200"), payloadBytes, hash.result()};
    QFile manifestFile(dir.path() + QStringLiteral("/manifest"));
    manifestFile.open(QIODevice::WriteOnly);
    manifestFile.write(manifest.encode());
    manifestFile.close();
    tool({"pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", manifestFile.fileName(), "-out", dir.path() + "/signature"});
    QFile signatureFile(dir.path() + QStringLiteral("/signature"));
    signatureFile.open(QIODevice::ReadOnly);
    const QByteArray signature = signatureFile.readAll();

    QElapsedTimer clock;
    clock.start();
    Server server(payloadPath);
    server.clock = &clock;
    server.setFeed("<feed><item><version>2.0</version><build>200</build><url>http://127.0.0.1:" +
                   QByteArray::number(server.port()) + "/payload</url><length>" + QByteArray::number(payloadBytes) +
                   "</length><manifest>" + manifest.encode().toBase64() + "</manifest><signature>" +
                   signature.toBase64() + "</signature></item></feed>");

    const QString data = dir.path() + QStringLiteral("/data");
    SignedUpdateDriver::Config config;
    config.feedURL = QUrl(QStringLiteral("http://127.0.0.1:%1/feed").arg(server.port()));
    config.publicKey = publicKey;
    config.layout = InstallLayout(data, data + QStringLiteral("/versions/1.0/quorvane"));
    config.currentVersion = QStringLiteral("1.0");
    config.askToInstall = [](const QString &) { return false; };
    Delegate delegate;
    SignedUpdateDriver driver(config, &delegate);

    // The loop's heartbeat: the longest gap between two ticks is the longest stall.
    qint64 lastTick = clock.elapsed();
    qint64 longest = 0;
    qint64 longestAfterSent = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        const qint64 gap = now - lastTick;
        lastTick = now;
        longest = std::max(longest, gap);
        const qint64 sent = server.payloadSentAt.load();
        if (sent >= 0 && now - gap >= sent)
            longestAfterSent = std::max(longestAfterSent, gap);
    });
    qint64 placedAt = -1;
    delegate.done = [&] {
        placedAt = clock.elapsed();
        app.quit();
    };
    const qint64 started = clock.elapsed();
    tick.start();
    driver.checkInBackground();
    app.exec();
    tick.stop();
    if (delegate.failure) {
        std::printf("update_verify: the cycle failed: %s\n", qPrintable(*delegate.failure));
        return 1;
    }
    const bool placed = QFile::exists(data + QStringLiteral("/versions/2.0/quorvane"));
    std::printf("update cycle over a %lld MB payload: %lld ms, placed: %s\n", payloadBytes / 1000000,
                placedAt - started, placed ? "yes" : "no");
    std::printf("  from the last byte sent to verified and placed: %lld ms\n", placedAt - server.payloadSentAt.load());
    std::printf("  longest event-loop stall, whole cycle: %lld ms\n", longest);
    std::printf("  longest event-loop stall, verification (goal < 50 ms): %lld ms\n", longestAfterSent);

    // The check as it was: one Ed25519 call over the whole payload on this thread.
    QElapsedTimer inline_;
    inline_.start();
    const bool valid = Ed25519Signature::verifyFile(publicKey, data + QStringLiteral("/versions/2.0/quorvane"), signature);
    std::printf("  for comparison, one signature check over the whole payload on the calling thread: %lld ms (%s)\n",
                inline_.elapsed(), valid ? "valid" : "not a payload signature, as expected");
    return 0;
}
