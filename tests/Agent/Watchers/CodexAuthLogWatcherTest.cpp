#include "Agent/Watchers/CodexAuthLogWatcher.h"
#include "EnvironmentVariable.h"
#include "FifoWait.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_CodexAuthLogWatcherTest {
namespace {

QString authLine(const QString &thread, const QString &turn)
{
    return QStringLiteral("2025-09-01T10:20:30.123456Z ERROR session_loop{thread_id=%1}:turn{turn.id=%2}: "
                          "codex_core::session::turn: Turn error: access token could not be refreshed")
        .arg(thread, turn);
}

void append(const QString &path, const QStringList &lines)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    for (const QString &line : lines)
        file.write(line.toUtf8() + '\n');
}

// Codex's log database as 0.171 writes it, through a fixture script.
bool writeRecords(const QString &mode, const QString &db, const QString &message, const QStringList &threadTurns,
                  QProcess *process = nullptr)
{
    QProcess own;
    QProcess *python = process ? process : &own;
    python->start(QStringLiteral("python3"), QStringList{QStringLiteral(QRVN_TEST_FIXTURES "/codex-log-db.py"), mode, db,
                                                         message} + threadTurns);
    if (process)
        return python->waitForReadyRead(20000);
    return python->waitForFinished(20000) && python->exitCode() == 0;
}

struct Subscriber
{
    QStringList turns;
    CodexAuthLogWatcher::HitHandler handler()
    {
        return [this](const CodexStallDetector::Hit &hit) {
            QVERIFY(QThread::currentThread() == qApp->thread());
            turns << hit.sessionID + QLatin1Char(':') + hit.stall.uuid;
        };
    }
};

}

class CodexAuthLogWatcherTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void logPath()
    {
        EnvironmentVariable codexHome("CODEX_HOME");
        codexHome.unset();
        QCOMPARE(CodexAuthLogWatcher::defaultLogPath(), QDir::homePath() + "/.codex/log/codex-tui.log");
        codexHome.set("/opt/codex home");
        QCOMPARE(CodexAuthLogWatcher::defaultLogPath(), QStringLiteral("/opt/codex home/log/codex-tui.log"));
    }

    void followsOnlyWhileSubscribedAndEveryoneGetsEveryHit()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("codex-log"));
        const QString path = dir + QStringLiteral("/codex-tui.log");
        CodexAuthLogWatcher watcher(path, 100);
        Subscriber a;
        Subscriber b;
        const QUuid tokenA = watcher.subscribe(a.handler());
        // No file yet: looked for, not followed.
        QCOMPARE(watcher.status().tailing, true);
        QCOMPARE(watcher.status().following, false);
        append(path, {QStringLiteral("2025-09-01T10:20:29Z INFO started"), authLine("abc", "t1")});
        QTRY_COMPARE_WITH_TIMEOUT(a.turns, QStringList{"abc:t1"}, 20000);

        const QUuid tokenB = watcher.subscribe(b.handler());
        append(path, {authLine("other", "t2")});
        QTRY_COMPARE_WITH_TIMEOUT(b.turns, QStringList{"other:t2"}, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(a.turns, (QStringList{"abc:t1", "other:t2"}), 20000);
        const std::optional<std::uint64_t> firstInode = watcher.status().inode;
        QVERIFY(firstInode);

        // Rotation: the old file moves away, a new one takes its path.
        QVERIFY(QFile::rename(path, path + QStringLiteral(".1")));
        append(path, {authLine("abc", "t3"), QStringLiteral("2025-09-01T10:20:31Z INFO a longer line than the next")});
        QTRY_VERIFY_WITH_TIMEOUT(a.turns.contains("abc:t3"), 20000);
        QVERIFY(watcher.status().inode != firstInode);

        // Truncation in place: read again from the start.
        QFile truncated(path);
        QVERIFY(truncated.open(QIODevice::WriteOnly | QIODevice::Truncate));
        truncated.close();
        append(path, {authLine("abc", "t4")});
        QTRY_VERIFY_WITH_TIMEOUT(a.turns.contains("abc:t4"), 20000);

        watcher.unsubscribe(tokenA);
        QCOMPARE(watcher.status().following, true);
        QCOMPARE(watcher.status().subscribers, 1);
        watcher.unsubscribe(tokenB);
        const CodexAuthLogWatcher::Status idle = watcher.status();
        QCOMPARE(idle.subscribers, 0);
        QCOMPARE(idle.tailing, false);
        QCOMPARE(idle.following, false);
        QCOMPARE(idle.inode, std::nullopt);
        // Unknown tokens are no error.
        watcher.unsubscribe(QUuid::createUuid());

        // A later first subscriber parses the file from its start again.
        Subscriber c;
        const QUuid tokenC = watcher.subscribe(c.handler());
        QTRY_COMPARE_WITH_TIMEOUT(c.turns, QStringList{"abc:t4"}, 20000);
        watcher.unsubscribe(tokenC);
    }

    // A FIFO at the log's path is no log: following it held the watcher's queue until some
    // writer came, and no Codex tab heard of a failed login meanwhile. The log that later
    // takes the path is followed.
    void fifoAtTheLogPathIsNotFollowed()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("codex-log-fifo"));
        const QString path = dir + QStringLiteral("/codex-tui.log");
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        CodexAuthLogWatcher watcher(path, 100);
        Subscriber a;
        const QUuid token = watcher.subscribe(a.handler());
        CodexAuthLogWatcher::Status status;
        QVERIFY2(FifoWait::returnsHereWithin([&] { status = watcher.status(); }, {path}),
                 "the watcher waited on the FIFO");
        QCOMPARE(status.tailing, true);
        QCOMPARE(status.following, false);

        QVERIFY(QFile::remove(path));
        append(path, {authLine("abc", "t1")});
        QTRY_COMPARE_WITH_TIMEOUT(a.turns, QStringList{"abc:t1"}, 20000);
        watcher.unsubscribe(token);
    }

    // Later releases keep no text log: the refused turns are read from the database,
    // read-only; a locked or missing database is skipped without a word.
    void readsTheLogDatabaseAndSkipsALockedOne()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        const QString home = TestHome::makeDir(QStringLiteral("codex-db-home"));
        const QString refused = QStringLiteral("unexpected status 401 Unauthorized: invalid x-api-key");
        CodexAuthLogWatcher watcher(home + QStringLiteral("/log/codex-tui.log"), 100);
        QCOMPARE(CodexAuthLogWatcher::defaultDatabaseFolder(watcher.path()), home);
        Subscriber a;
        const QUuid token = watcher.subscribe(a.handler());
        // Neither database nor text log: nothing.
        QTest::qWait(300);
        QVERIFY(a.turns.isEmpty());

        const QString db = home + QStringLiteral("/logs_2.sqlite");
        QVERIFY(writeRecords("insert", db, refused, {"abc:t1", "abc:t2"}));
        QVERIFY(writeRecords("insert", home + QStringLiteral("/logs_1.sqlite"), refused, {"old:t0"}));
        // Only the database of the highest schema counts; each record once.
        QTRY_COMPARE_WITH_TIMEOUT(a.turns, (QStringList{"abc:t1", "abc:t2"}), 20000);
        QVERIFY(writeRecords("insert", db, QStringLiteral("stream disconnected"), {"abc:t3"}));
        QVERIFY(writeRecords("insert", db, refused, {"def:t4"}));
        QTRY_COMPARE_WITH_TIMEOUT(a.turns, (QStringList{"abc:t1", "abc:t2", "def:t4"}), 20000);

        // A writer holds the database: the reader waits its turn, then reads on.
        QProcess holder;
        QVERIFY(writeRecords("hold", db, refused, {"ghi:t5"}, &holder));
        QTest::qWait(500);
        QCOMPARE(a.turns.size(), 3);
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(20000));
        QTRY_COMPARE_WITH_TIMEOUT(a.turns.size(), 4, 20000);
        QCOMPARE(a.turns.last(), QStringLiteral("ghi:t5"));
        watcher.unsubscribe(token);
    }
};

QRVN_TEST(CodexAuthLogWatcherTest)
} // namespace TestFile_CodexAuthLogWatcherTest

#include "CodexAuthLogWatcherTest.moc"
