#include "GitRepoFixture.h"
#include "Orchestration/SandboxOutbox.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <atomic>
#include <chrono>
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
};

QRVN_TEST(SandboxOutboxTest)
} // namespace TestFile_SandboxOutboxTest

#include "SandboxOutboxTest.moc"
