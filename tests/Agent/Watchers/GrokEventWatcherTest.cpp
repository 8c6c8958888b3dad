/*
 * Appends words to a Grok session's hook event file and compares the stalls and signs of life that
 * a GrokEventWatcher reports for them. Harness owns the session id, the watcher and the recorded
 * signals. Its callbacks fill the lists while the QTRY macros run the event loop, so each test
 * writes first and then waits. The cases turn on a gate: an authfail that is reported closes it,
 * and a tool line or rearmStallGate() opens it again.
 */
#include "Agent/Terminal/GrokStateMonitor.h"
#include "Agent/Watchers/GrokEventWatcher.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_GrokEventWatcherTest {
namespace {
bool append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as a failure too, so a test stops at its QVERIFY instead of waiting for
    // signals from half a line.
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(bytes) == bytes.size();
}

const QDateTime fixedNow = QDateTime(QDate(2026, 3, 1), QTime(9, 30), Qt::UTC);

// A watcher on a fresh session's event file, recording its signals in order.
struct Harness
{
    QUuid id = QUuid::createUuid();
    QStringList signals_; // "stall:<uuid>" or "alive"
    QList<AgentStallDetector::Stall> stalls;
    std::unique_ptr<GrokEventWatcher> watcher;

    explicit Harness(const QByteArray &already = {})
    {
        // Written before the watcher is constructed, so these words are already in the file when
        // it starts. The path comes from the id because there is no watcher to ask yet.
        if (!already.isEmpty())
            append(GrokStateMonitor::eventPath(id), already);
        // The fixed clock makes each stall's timestamp exactly comparable.
        watcher = std::make_unique<GrokEventWatcher>(id, [] { return fixedNow; });
        watcher->setOnStall([this](const AgentStallDetector::Stall &s) {
            stalls << s;
            signals_ << "stall";
        });
        watcher->setOnAlive([this] { signals_ << "alive"; });
    }
    ~Harness()
    {
        // The watcher goes first, so that it is no longer following the file when the file is
        // removed.
        watcher.reset();
        QFile::remove(GrokStateMonitor::eventPath(id));
    }
    bool write(const QByteArray &bytes) { return append(watcher->eventPath(), bytes); }
};
}

// Login stalls of a Grok session from its hook event file.
class GrokEventWatcherTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void linesToSignals_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QStringList>("signals_");
        QTest::newRow("authfail twice: one stall") << QByteArray("authfail\nauthfail\n") << QStringList{"stall"};
        QTest::newRow("stall, alive, stall")
            << QByteArray("authfail\ntool\nauthfail\n") << QStringList{"stall", "alive", "stall"};
        QTest::newRow("tool with the gate open") << QByteArray("tool\n") << QStringList{};
        QTest::newRow("state words only") << QByteArray("busy\nidle\nattention\n\n") << QStringList{};
        QTest::newRow("blanks around the words")
            << QByteArray("  authfail \n\ttool\n") << QStringList{"stall", "alive"};
        QTest::newRow("other letter case") << QByteArray("AuthFail\nTOOL\n") << QStringList{};
    }
    void linesToSignals()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QStringList, signals_);
        Harness h;
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(h.watcher->eventPath()), 20000);
        // A sentinel stall after the lines shows that every line before it was handled.
        QVERIFY(h.write(lines + "tool\nauthfail\n"));
        // The sentinel's tool line is reported only if the gate is closed by then. After
        // "authfail, authfail" the list ends in a stall, so alive and stall follow; after a lone
        // "tool" the gate is still open, so only the stall does.
        const QStringList expected = signals_ + (signals_.isEmpty() || signals_.last() == "alive"
                                                     ? QStringList{"stall"}
                                                     : QStringList{"alive", "stall"});
        QTRY_COMPARE_WITH_TIMEOUT(h.signals_, expected, 20000);
        QSet<QString> uuids;
        for (const AgentStallDetector::Stall &s : h.stalls) {
            QCOMPARE(s.reason, AgentStallDetector::Reason::auth);
            QCOMPARE(s.timestamp, fixedNow);
            QCOMPARE(s.text, QStringLiteral("Grok reported the turn as authentication_failed"));
            QCOMPARE(s.uuid, s.uuid.toUpper());
            QVERIFY(!QUuid::fromString(s.uuid).isNull());
            uuids.insert(s.uuid);
        }
        // A set drops duplicates, so equal sizes mean that no two stalls share a uuid.
        QCOMPARE(uuids.size(), h.stalls.size());
    }

    // Re-arming lets the next authfail through without a sign of life between; a tool
    // line after re-arming is no sign of life.
    void rearmOpensTheGate()
    {
        Harness h;
        QVERIFY(h.write("authfail\n"));
        // The re-arm has to come after this stall was handled; done earlier, it would find the
        // gate still open and the second authfail could be held back.
        QTRY_COMPARE_WITH_TIMEOUT(h.signals_, QStringList{"stall"}, 20000);
        h.watcher->rearmStallGate();
        QVERIFY(h.write("authfail\n"));
        QTRY_COMPARE_WITH_TIMEOUT(h.signals_, (QStringList{"stall", "stall"}), 20000);
        h.watcher->rearmStallGate();
        QVERIFY(h.write("tool\nauthfail\n"));
        QTRY_COMPARE_WITH_TIMEOUT(h.signals_, (QStringList{"stall", "stall", "stall"}), 20000);
    }

    void wordsLeftEarlierAreRead()
    {
        Harness h("busy\nauthfail\nidle\n");
        QTRY_COMPARE_WITH_TIMEOUT(h.signals_, QStringList{"stall"}, 20000);
    }

    void stoppedOrGoneReportsNothing()
    {
        Harness h;
        QVERIFY(h.write("authfail\n"));
        QTRY_COMPARE_WITH_TIMEOUT(h.signals_, QStringList{"stall"}, 20000);
        h.watcher->stop();
        // Opens the gate, so that only the stop can be what keeps the next authfail silent.
        h.watcher->rearmStallGate();
        QVERIFY(h.write("authfail\n"));
        // A second watcher on the same file sees both lines; the stopped one nothing new.
        GrokEventWatcher second(h.id, [] { return fixedNow; });
        int stalls = 0;
        second.setOnStall([&stalls](const AgentStallDetector::Stall &) { ++stalls; });
        QVERIFY(h.write("tool\nauthfail\n"));
        // The file now holds authfail, authfail, tool, authfail: the first is reported, the second
        // held back, and the tool line lets the last one through, which makes two.
        QTRY_COMPARE_WITH_TIMEOUT(stalls, 2, 20000);
        QCOMPARE(h.signals_, QStringList{"stall"});
    }
};

QRVN_TEST(GrokEventWatcherTest)
} // namespace TestFile_GrokEventWatcherTest

#include "GrokEventWatcherTest.moc"
