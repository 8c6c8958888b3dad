#include "DiagProbe.h"
#include "GitRepoFixture.h"
#include "Host/HostFileSearch.h"
#include "Host/HostServer.h"
#include "Host/HostToken.h"
#include "HostWire.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_HostLoadTest {
namespace {
class HostProcess
{
public:
    QProcess process;
    QByteArray log;

    // nofile: the host's descriptor limit (prlimit execs the host itself, so the pid is its).
    HostProcess(const HostMachine &machine, const QProcessEnvironment &env, std::optional<int> nofile = std::nullopt)
    {
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] { log += process.readAllStandardError(); });
        process.setProcessEnvironment(env);
        if (nofile)
            process.start(QStringLiteral("prlimit"), {QStringLiteral("--nofile=%1:%1").arg(*nofile),
                                                      QStringLiteral(QRVN_APP_EXECUTABLE), "host"});
        else
            process.start(QStringLiteral(QRVN_APP_EXECUTABLE), {"host"});
        m_socket = machine.socketPath();
    }
    ~HostProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }
    bool waitListening()
    {
        const QDeadlineTimer deadline(20000);
        while (!QFile::exists(m_socket) && !deadline.hasExpired() && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(50);
            QCoreApplication::processEvents();
        }
        return QFile::exists(m_socket);
    }

private:
    QString m_socket;
};

// Runs the load client to its end (the event loop keeps going) and answers its JSON lines
// by phase.
QHash<QString, QJsonObject> runClient(const QStringList &arguments, const QProcessEnvironment &env, int *exitCode,
                                      QByteArray *errors)
{
    QProcess client;
    client.setProcessEnvironment(env);
    client.start("python3", QStringList{QStringLiteral(QRVN_TEST_FIXTURES) + "/host-load-client.py"} + arguments);
    client.waitForStarted();
    const QDeadlineTimer deadline(600000);
    while (client.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        client.waitForFinished(50);
        QCoreApplication::processEvents();
    }
    if (client.state() != QProcess::NotRunning)
        client.kill();
    client.waitForFinished(5000);
    *exitCode = client.exitCode();
    *errors = client.readAllStandardError();
    QHash<QString, QJsonObject> phases;
    for (const QByteArray &line : client.readAllStandardOutput().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (!object.isEmpty())
            phases.insert(object.value("phase").toString(), object);
    }
    return phases;
}

// A host whose wall clock is read through libfaketime from a file ("+0", "-3600"), read
// again at every look; its monotonic clock stays true. `skipped` without the library.
struct MovableClockHost
{
    QString offsetFile;
    std::optional<HostProcess> host;
    bool skipped = false;

    MovableClockHost(const HostMachine &machine, QProcessEnvironment env) : offsetFile(machine.home + "/faketime-offset")
    {
        const QString library = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");
        skipped = !QFile::exists(library);
        if (skipped || !GitRepoFixture::writeFile(offsetFile, "+0\n"))
            return;
        env.insert("LD_PRELOAD", library);
        env.insert("FAKETIME_TIMESTAMP_FILE", offsetFile);
        env.insert("FAKETIME_NO_CACHE", "1");
        env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        host.emplace(machine, env);
    }
    std::optional<RawHostClient> client;

    bool listening() { return host && host->waitListening(); }
    // Listening, a client signed in with the machine's token, and the project open
    // (request id 2).
    bool openProject(const HostMachine &machine, const QString &project)
    {
        if (!listening())
            return false;
        client.emplace(machine.socketPath());
        const std::optional<QString> token = HostToken::read(machine.configDir());
        if (!token || !client->greet(*token))
            return false;
        const std::optional<QJsonObject> opened = client->call({{"id", 2}, {"op", "project.open"}, {"path", project}});
        return opened && opened->value("ok") == true;
    }
    QByteArray log() const { return host ? host->log : QByteArray(); }
    bool moveClock(const QByteArray &offset) { return GitRepoFixture::writeFile(offsetFile, offset + "\n"); }
};

qint64 figure(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toInteger(-1);
}
} // namespace

// A real host under a hostile local client, and a slow reader through host-attach.
class HostLoadTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // 5,000 connections one after another with hostile frames, then 2,000 held open
    // without a word: the host stays up, costs no thread per connection, closes the
    // silent ones itself, and gives back its descriptors and memory; a good client is
    // answered all along.
    void churnThenIdleConnections()
    {
        const HostMachine machine("load-churn");
        QProcessEnvironment env = machine.environment();
        env.insert("QRVN_HOST_AUTH_TIMEOUT_MS", "3000");
        HostProcess host(machine, env);
        QVERIFY2(host.waitListening(), host.log.constData());
        int exitCode = -1;
        QByteArray errors;
        const QHash<QString, QJsonObject> phases
            = runClient({"churn", machine.socketPath(), machine.tokenPath(), QString::number(host.process.processId()),
                         "5000", "2000"},
                        env, &exitCode, &errors);
        const QJsonObject base = phases.value("base");
        const QJsonObject churn = phases.value("churn");
        const QJsonObject idle = phases.value("idle");
        const QJsonObject done = phases.value("done");
        qInfo().noquote() << "base" << QJsonDocument(base).toJson(QJsonDocument::Compact) << "\nchurn"
                          << QJsonDocument(churn).toJson(QJsonDocument::Compact) << "\nidle"
                          << QJsonDocument(idle).toJson(QJsonDocument::Compact) << "\ndone"
                          << QJsonDocument(done).toJson(QJsonDocument::Compact);
        QVERIFY2(exitCode == 0 && !done.isEmpty(), errors.constData());
        QCOMPARE(host.process.state(), QProcess::Running);
        QVERIFY(done.value("alive").toBool());
        QCOMPARE(figure(done, "failures"), 0);
        QVERIFY(figure(done, "pings") > 20);
        const qint64 threads = figure(base, "threads");
        const qint64 fds = figure(base, "fds");
        // No thread per connection, ever.
        QVERIFY2(figure(done, "peak_threads") <= threads + 3, qPrintable(QString::number(figure(done, "peak_threads"))));
        // Churn: a closed peer's descriptor is free again at once.
        QVERIFY2(figure(churn, "peak_fds") <= fds + 64, qPrintable(QString::number(figure(churn, "peak_fds"))));
        // Idle: one descriptor per held connection, nothing more.
        QCOMPARE(figure(idle, "held") + figure(idle, "refused"), qint64(2000));
        QVERIFY2(figure(idle, "fds") <= fds + figure(idle, "held") + 16, qPrintable(QString::number(figure(idle, "fds"))));
        // The host closed every silent connection itself, and is back where it began.
        QCOMPARE(figure(done, "timed_out"), figure(idle, "held"));
        QVERIFY2(figure(done, "fds") <= fds + 8, qPrintable(QString::number(figure(done, "fds"))));
        QVERIFY2(figure(done, "threads") <= threads + 2, qPrintable(QString::number(figure(done, "threads"))));
        QVERIFY2(figure(done, "rss") <= figure(base, "rss") + 48 * 1024 * 1024,
                 qPrintable(QString::number(figure(done, "rss"))));
        QVERIFY(!host.log.contains("Too many open files"));
    }

    // Connections past the host's descriptor limit (with no cap of its own below it):
    // accepting stops short of the limit, the host logs it and goes on; the good client it
    // already serves is answered throughout, the host's own work still gets the
    // descriptors it needs (a thread started with none left ends the process), and once
    // the silent ones are gone a new one signs in again.
    void descriptorsRunOut()
    {
        const HostMachine machine("load-descriptors");
        const QString project = TestHome::makeDir("load-descriptors-project");
        QVERIFY(GitRepoFixture::writeFile(project + "/listed-during-flood.txt", {}));
        QProcessEnvironment env = machine.environment();
        env.insert("QRVN_HOST_AUTH_TIMEOUT_MS", "3000");
        env.insert("QRVN_HOST_MAX_CONNECTIONS", "100000");
        const int limit = 160;
        HostProcess host(machine, env, limit);
        QVERIFY2(host.waitListening(), host.log.constData());
        int exitCode = -1;
        QByteArray errors;
        const QHash<QString, QJsonObject> phases
            = runClient({"churn", machine.socketPath(), machine.tokenPath(), QString::number(host.process.processId()),
                         "100", "400", project},
                        env, &exitCode, &errors);
        const QJsonObject idle = phases.value("idle");
        const QJsonObject done = phases.value("done");
        qInfo().noquote() << "idle" << QJsonDocument(idle).toJson(QJsonDocument::Compact) << "\ndone"
                          << QJsonDocument(done).toJson(QJsonDocument::Compact);
        QVERIFY2(exitCode == 0 && !done.isEmpty(), QByteArray(errors + host.log.right(4000)).constData());
        QVERIFY2(host.process.state() == QProcess::Running, host.log.right(4000).constData());
        QVERIFY(done.value("alive").toBool());
        // Filled up to the headroom, and not into it beyond the host's own few.
        const qint64 ceiling = limit - HostServer::descriptorHeadroom;
        QVERIFY2(figure(idle, "peak_fds") >= ceiling - 8 && figure(idle, "peak_fds") <= ceiling + 8,
                 qPrintable(QString::number(figure(idle, "peak_fds"))));
        QCOMPARE(idle.value("listed").toArray(), QJsonArray{"listed-during-flood.txt"});
        QCOMPARE(figure(done, "failures"), 0);
        QVERIFY(!host.log.contains("Too many open files"));
        QTRY_VERIFY_WITH_TIMEOUT(!DiagProbe::eventsInHome(machine.home, "host_descriptors_exhausted").isEmpty(), 20000);
        // A fresh connection signs in once the descriptors are back.
        QVERIFY(figure(done, "fds") <= figure(phases.value("base"), "fds") + 8);
        QVERIFY(figure(done, "fresh_sign_in") == 1);
    }

    // The host's wall clock set back an hour while it runs (NTP, the owner): a connection
    // that never signs in is still closed after the sign-in time, as before the jump.
    void silentConnectionClosedAfterTheClockWentBack()
    {
        const HostMachine machine("load-clock-back");
        QProcessEnvironment env = machine.environment();
        env.insert("QRVN_HOST_AUTH_TIMEOUT_MS", "2000");
        MovableClockHost host(machine, env);
        if (host.skipped)
            QSKIP("libfaketime is not installed (Debian package faketime)");
        QVERIFY2(host.listening(), host.log().constData());

        QLocalSocket before;
        before.connectToServer(machine.socketPath());
        QVERIFY(before.waitForConnected(10000));
        QTRY_COMPARE_WITH_TIMEOUT(before.state(), QLocalSocket::UnconnectedState, 30000);

        QVERIFY(host.moveClock("-3600"));
        QTest::qWait(1000); // the host's loop has read the clock since
        QLocalSocket after;
        after.connectToServer(machine.socketPath());
        QVERIFY(after.waitForConnected(10000));
        QTRY_COMPARE_WITH_TIMEOUT(after.state(), QLocalSocket::UnconnectedState, 30000);
        QCOMPARE(host.host->process.state(), QProcess::Running);
    }

    // The same jump under the composer's file search: a file made after it is offered once
    // the listing has aged, not only when the clock has caught up again.
    void fileSearchSeesNewFilesAfterTheClockWentBack()
    {
        const HostMachine machine("load-search-clock-back");
        const QString project = machine.folder("p");
        QVERIFY(GitRepoFixture::writeFile(project + "/before-the-jump.txt", {}));
        MovableClockHost host(machine, machine.environment());
        if (host.skipped)
            QSKIP("libfaketime is not installed (Debian package faketime)");
        QVERIFY2(host.openProject(machine, project), host.log().constData());
        RawHostClient &client = *host.client;
        const auto search = [&](int id, const QString &query) {
            const std::optional<QJsonObject> reply
                = client.call({{"id", id}, {"op", "fs.search"}, {"project", project}, {"query", query}});
            return reply ? reply->value("result").toObject().value("files").toArray() : QJsonArray{QString("no answer")};
        };
        QCOMPARE(search(3, "before"), QJsonArray{"before-the-jump.txt"});

        QVERIFY(host.moveClock("-3600"));
        QVERIFY(GitRepoFixture::writeFile(project + "/after-the-jump.txt", {}));
        QTest::qWait(int(HostFileSearch::cacheMs) + 1000);
        QCOMPARE(search(4, "after"), QJsonArray{"after-the-jump.txt"});
    }

    // The host's wall clock stepped an hour forward between two chunks of an upload (a
    // virtual machine's clock caught up after a pause): the upload goes on.
    void uploadGoesOnAfterTheClockJumpedForward()
    {
        const HostMachine machine("load-upload-clock-ahead");
        const QString project = machine.folder("p");
        MovableClockHost host(machine, machine.environment());
        if (host.skipped)
            QSKIP("libfaketime is not installed (Debian package faketime)");
        QVERIFY2(host.openProject(machine, project), host.log().constData());
        RawHostClient &client = *host.client;
        const std::optional<QJsonObject> first = client.call(
            {{"id", 3}, {"op", "fs.upload"}, {"project", project}, {"name", "notes.txt"}, {"size", 2}, {"data", "YQ=="}});
        QVERIFY(first && first->value("ok") == true);
        const QString upload = first->value("result").toObject().value("upload").toString();
        QVERIFY(!upload.isEmpty());

        QVERIFY(host.moveClock("+3600"));
        QTest::qWait(500);
        const std::optional<QJsonObject> last = client.call({{"id", 4}, {"op", "fs.upload"}, {"project", project},
                                                             {"upload", upload}, {"offset", 1}, {"data", "Yg=="},
                                                             {"done", true}});
        QVERIFY(last);
        QVERIFY2(last->value("ok") == true, QJsonDocument(*last).toJson().constData());
        QFile file(last->value("result").toObject().value("path").toString());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("ab"));
    }

    // A shell printing far more than the bound through host-attach to a reader held to
    // 1 MB/s: the reader is slowed, never dropped, and gets the end mark (in the output or
    // in the snapshot that replaces what it could not take).
    void slowReaderThroughHostAttach()
    {
        const HostMachine machine("load-slow");
        const QString project = machine.home + "/project";
        QDir().mkpath(project);
        const QProcessEnvironment env = machine.environment();
        HostProcess host(machine, env);
        QVERIFY2(host.waitListening(), host.log.constData());
        const QByteArray attach
            = QJsonDocument(QJsonArray{QStringLiteral(QRVN_APP_EXECUTABLE), "host-attach"}).toJson(QJsonDocument::Compact);
        int exitCode = -1;
        QByteArray errors;
        const QHash<QString, QJsonObject> phases
            = runClient({"slow", QString::fromUtf8(attach), project, "100", "1048576"}, env, &exitCode, &errors);
        const QJsonObject slow = phases.value("slow");
        qInfo().noquote() << QJsonDocument(slow).toJson(QJsonDocument::Compact);
        QVERIFY2(exitCode == 0, QByteArray(errors + QJsonDocument(slow).toJson()).constData());
        QVERIFY(!slow.value("end_mark").toString().isEmpty());
        QVERIFY(slow.value("relay_alive").toBool());
        QVERIFY(!host.log.contains("not reading"));
        QCOMPARE(host.process.state(), QProcess::Running);
    }
};

QRVN_TEST(HostLoadTest)
} // namespace TestFile_HostLoadTest

#include "HostLoadTest.moc"
