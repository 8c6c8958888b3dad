#include "Agent/Watchers/CodexAuthLogWatcher.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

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
        const QByteArray old = qgetenv("CODEX_HOME");
        auto restore = qScopeGuard([old] {
            if (old.isNull())
                qunsetenv("CODEX_HOME");
            else
                qputenv("CODEX_HOME", old);
        });
        qunsetenv("CODEX_HOME");
        QCOMPARE(CodexAuthLogWatcher::defaultLogPath(), QDir::homePath() + "/.codex/log/codex-tui.log");
        qputenv("CODEX_HOME", "/opt/codex home");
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
};

QRVN_TEST(CodexAuthLogWatcherTest)
#include "CodexAuthLogWatcherTest.moc"
