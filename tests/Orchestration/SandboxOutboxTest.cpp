#include "FifoWait.h"
#include "GitRepoFixture.h"
#include "Orchestration/SandboxOutbox.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_SandboxOutboxTest {
using namespace GitRepoFixture;

// The worker owns its layer and may swap anything in at any moment: what goes back to
// the owner's files is read only from a plain file, never from a FIFO put in its place
// after a look at it.
class SandboxOutboxTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void aFifoSwappedInIsNeverRead()
    {
        const QString layer = TestHome::makeDir("outbox-layer");
        const QString config = TestHome::makeDir("outbox-config");
        const QString owner = TestHome::makeDir("outbox-owner");
        const QString inLayer = layer + "/.credentials.json";
        const QString owners = owner + "/.credentials.json";
        const QByteArray login = "{\"token\":\"refreshed in the worker\"}";
        writeFile(owners, "{\"token\":\"old\"}");
        const QByteArray layerName = QFile::encodeName(inLayer);
        const QByteArray fifo = QFile::encodeName(layer + "/swap");
        QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);

        SandboxOutbox outbox(QUuid::createUuid(), layer, config, nullptr, {{inLayer, owners}});
        writeFile(inLayer, login); // the worker's agent refreshed its login
        outbox.forward();
        QCOMPARE(readFile(owners), login);

        // No event loop runs while both threads work: the outbox's own watch would
        // call it on this thread at the same time.
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        std::thread flipper([&] {
            while (!stop.load())
                ::renameat2(AT_FDCWD, fifo.constData(), AT_FDCWD, layerName.constData(), RENAME_EXCHANGE);
        });
        std::thread caller([&] {
            for (int i = 0; i < 5000 && !stop.load(); ++i)
                outbox.forward();
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool finished = done.load();
        stop = true;
        flipper.join();
        if (!finished) {
            // A reader held in open() by the FIFO: a writer lets it go, so the test ends.
            for (const QByteArray &path : {layerName, fifo}) {
                const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
        }
        caller.join();
        QVERIFY2(finished, "the outbox waited on a FIFO in the worker's layer");
        QCOMPARE(readFile(owners), login);
    }

    // The status document and orchestration events go on to where the application's
    // watchers read them: a FIFO swapped in after the look never lands there (a watcher
    // would wait on it for good), nor holds this thread when the two folders lie on two
    // file systems and the document is copied.
    void aFifoSwappedInIsNeverForwarded_data()
    {
        QTest::addColumn<bool>("otherFileSystem");
        QTest::newRow("one file system") << false;
        QTest::newRow("two file systems") << true;
    }
    void aFifoSwappedInIsNeverForwarded()
    {
        QFETCH(bool, otherFileSystem);
        const QString tag = otherFileSystem ? "-two" : "-one";
        const QString layer = TestHome::makeDir("forward-layer" + tag);
        std::optional<QTemporaryDir> shm;
        QString config = TestHome::makeDir("forward-config" + tag);
        if (otherFileSystem) {
            shm.emplace(QStringLiteral("/dev/shm/qrvn-outbox-XXXXXX"));
            struct stat a, b;
            if (!shm->isValid() || ::stat(QFile::encodeName(layer).constData(), &a) != 0
                || ::stat(QFile::encodeName(shm->path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
                QSKIP("no second file system at /dev/shm");
            config = shm->path();
        }
        const QUuid id = QUuid::createUuid();
        const QString name = id.toString(QUuid::WithoutBraces).toUpper() + ".json";
        QVERIFY(QDir().mkpath(layer + "/status") && QDir().mkpath(config + "/status"));
        const QString from = layer + "/status/" + name;
        const QString landed = config + "/status/" + name;
        const QString fifo = layer + "/status/swap";
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        const QByteArray document = "{\"session_id\":\"s\"}";

        SandboxOutbox outbox(id, layer, config);
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            const QByteArray a = QFile::encodeName(fifo);
            const QByteArray b = QFile::encodeName(from);
            while (!stop.load())
                ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);
        });
        int fifosLanded = 0;
        const bool returned = FifoWait::returnsWithin(
            [&] {
                // A round let go of a FIFO after the wait starts no other.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(50);
                for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < end; ++i) {
                    struct stat st;
                    if (::lstat(QFile::encodeName(from).constData(), &st) != 0)
                        writeFile(from, document);
                    outbox.forward();
                    if (::lstat(QFile::encodeName(landed).constData(), &st) == 0 && S_ISFIFO(st.st_mode)) {
                        ++fifosLanded;
                        ::unlink(QFile::encodeName(landed).constData());
                    }
                }
            },
            {fifo, from}, 60000);
        stop = true;
        flipper.join();
        QVERIFY2(returned, "the outbox waited on a FIFO in the worker's layer");
        QCOMPARE(fifosLanded, 0);
        QCOMPARE(readFile(landed), document); // plain documents still went on
    }
};

QRVN_TEST(SandboxOutboxTest)
} // namespace TestFile_SandboxOutboxTest

#include "SandboxOutboxTest.moc"
