/*
 * Checks the queue that decides whether a text for a session is written at once or held. A
 * submitted one-line slash command is written and then awaited; while it is awaited, or while
 * startupSince is set, later texts are held in order. The end of start-up, a returned prompt,
 * command output, expiry or a failed send can release them, up to and including the next slash
 * command, which is then awaited in turn. Times are passed in by the caller, so the tests run on
 * offsets from t0 and tell items apart by ticket.
 */
#include "SessionSendQueue.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SessionSendQueueTest {
namespace {
using Item = SessionSendQueue::Item;
using Kind = SessionSendQueue::Verdict::Kind;
// A fixed UTC time keeps the results independent of the clock and the time zone.
const QDateTime t0(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);

QList<qint64> tickets(const QList<Item> &items)
{
    QList<qint64> out;
    for (const Item &i : items)
        out << i.ticket;
    return out;
}
}

class SessionSendQueueTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A command is awaited only if it is submitted, has its slash as the very first character and
    // holds no line feed. Each row after the first breaks one of these conditions or more.
    void slashCommands_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("submit");
        QTest::addColumn<bool>("awaited");
        QTest::newRow("model switch") << "/model opus" << true << true;
        QTest::newRow("without submit") << "/model opus" << false << false;
        QTest::newRow("with a line feed") << "/model\nopus" << true << false;
        QTest::newRow("plain text") << "hello" << true << false;
        QTest::newRow("slash later") << " /compact" << true << false;
    }

    void slashCommands()
    {
        QFETCH(QString, text);
        QFETCH(bool, submit);
        QFETCH(bool, awaited);
        SessionSendQueue q;
        const auto verdict = q.enqueue(text, submit, t0, true);
        QCOMPARE(verdict.kind, Kind::write);
        QCOMPARE(verdict.item, (Item{1, text, submit}));
        QCOMPARE(q.awaited.has_value(), awaited);
        // A second text shows the effect of the wait: it is held behind an awaited command and
        // written otherwise. It gets ticket 2 either way, since held texts are numbered too.
        const auto next = q.enqueue("after", true, t0, true);
        QCOMPARE(next.kind, awaited ? Kind::hold : Kind::write);
        QCOMPARE(next.item.ticket, 2);
    }

    void ticketsNeverRepeat()
    {
        SessionSendQueue q;
        // The start-up wait makes the queue hold even plain texts.
        q.startupSince = t0;
        QCOMPARE(q.enqueue("a", true, t0, true).item.ticket, 1);
        QCOMPARE(q.enqueue("b", true, t0, true).item.ticket, 2);
        QCOMPARE(q.heldTickets(), QSet<qint64>({1, 2}));
        q.clear();
        QVERIFY(q.heldTickets().isEmpty());
        // clear() ends the wait and empties the queue but leaves the counter alone: the next text
        // is written at once and gets 3, so a late report about ticket 1 or 2 cannot hit it.
        QCOMPARE(q.enqueue("c", true, t0, true), (SessionSendQueue::Verdict{Kind::write, Item{3, "c", true}}));
        QCOMPARE(SessionSendQueue().heldTickets(), QSet<qint64>());
    }

    // Busy or not, plain texts go out at once and set up no wait.
    void plainTextsWhileBusy()
    {
        SessionSendQueue q;
        QCOMPARE(q.enqueue("a", true, t0, false).kind, Kind::write);
        QCOMPARE(q.enqueue("b", true, t0, false).kind, Kind::write);
        QVERIFY(!q.awaited);
        QVERIFY(!q.deadline());
    }

    // One release lets out everything up to and including the next slash command.
    void releaseStopsAtTheNextSlashCommand()
    {
        SessionSendQueue q;
        q.startupSince = t0;
        q.enqueue("A", true, t0, true);
        q.enqueue("/compact", true, t0, true);
        q.enqueue("B", true, t0, true);
        const QDateTime later = t0.addSecs(3);
        QCOMPARE(tickets(q.startupFinished(later, false)), QList<qint64>({1, 2}));
        QVERIFY(!q.startupSince);
        // The command's wait starts when it is released, at 3 s, not when it was queued. The false
        // given to startupFinished is kept with it and decides how the prompt check below turns
        // out.
        QCOMPARE(q.awaited, (SessionSendQueue::Awaited{Item{2, "/compact", true}, later, false}));
        QCOMPARE(q.heldTickets(), QSet<qint64>({3}));
        // Written while busy: a return to the prompt does not release it...
        QVERIFY(q.promptReturned(later).isEmpty());
        // ...its output or its expiry does.
        QCOMPARE(tickets(q.localCommandOutput(std::nullopt, later, true)), QList<qint64>({3}));
        QVERIFY(!q.awaited);
        QVERIFY(q.held.isEmpty());
    }

    // The command was written at the prompt, so a return to the prompt means it is done. The
    // second return finds nothing held and releases nothing.
    void promptReturnedForACommandWrittenAtThePrompt()
    {
        SessionSendQueue q;
        q.enqueue("/model opus", true, t0, true);
        q.enqueue("next", true, t0, true);
        QCOMPARE(tickets(q.promptReturned(t0.addSecs(1))), QList<qint64>({2}));
        QVERIFY(q.promptReturned(t0.addSecs(2)).isEmpty());
    }

    // Output recorded up to 5 s before the send still counts, with the limit included: -5000 ms
    // releases and -5001 ms does not. Output without a time is accepted.
    void localOutputTolerance_data()
    {
        QTest::addColumn<int>("recordedOffsetMs"); // relative to sentAt; INT_MIN: no time
        QTest::addColumn<bool>("releases");
        QTest::newRow("6 s before") << -6000 << false;
        QTest::newRow("5.001 s before") << -5001 << false;
        QTest::newRow("exactly 5 s before") << -5000 << true;
        QTest::newRow("after") << 2000 << true;
        QTest::newRow("no time") << INT_MIN << true;
    }

    void localOutputTolerance()
    {
        QFETCH(int, recordedOffsetMs);
        QFETCH(bool, releases);
        SessionSendQueue q;
        q.enqueue("/cost", true, t0, true);
        q.enqueue("held", true, t0, true);
        const std::optional<QDateTime> at =
            recordedOffsetMs == INT_MIN ? std::nullopt : std::optional<QDateTime>(t0.addMSecs(recordedOffsetMs));
        QCOMPARE(q.localCommandOutput(at, t0.addSecs(1), true).size(), releases ? 1 : 0);
        QCOMPARE(q.awaited.has_value(), !releases);
        // Nothing awaited: nothing to release.
        SessionSendQueue open;
        QVERIFY(open.localCommandOutput(std::nullopt, t0, true).isEmpty());
    }

    void expiry()
    {
        SessionSendQueue q;
        q.enqueue("/model opus", true, t0, true);
        q.enqueue("held", true, t0, true);
        // The wait lasts 30 s from the send, limit included: at 29.9 s nothing comes out, at 30 s
        // the held text does.
        QCOMPARE(q.deadline(), t0.addSecs(30));
        QVERIFY(q.expire(t0.addMSecs(29900), true).isEmpty());
        QCOMPARE(tickets(q.expire(t0.addSecs(30), true)), QList<qint64>({2}));
        QVERIFY(!q.deadline());
        QVERIFY(q.expire(t0.addSecs(90), true).isEmpty());
    }

    // A start-up wait set while a command is awaited decides the deadline, and one release
    // clears both waits.
    void startupWaitOverAnAwaitedCommand()
    {
        SessionSendQueue q;
        q.enqueue("/model opus", true, t0, true);
        q.enqueue("held", true, t0, true);
        q.startupSince = t0.addSecs(20);
        // Start-up began at 20 s, so the deadline is 20 + 30 = 50 s. The command's own limit of 30
        // s has passed at 31 s, yet nothing is released.
        QCOMPARE(q.deadline(), t0.addSecs(50));
        QVERIFY(q.expire(t0.addSecs(31), true).isEmpty());
        QCOMPARE(tickets(q.expire(t0.addSecs(50), true)), QList<qint64>({2}));
        QVERIFY(!q.startupSince);
        QVERIFY(!q.awaited);
    }

    // A failed send of the awaited command releases what it held at once, up to the next
    // command; the failure of any other text releases nothing.
    void failedSend_data()
    {
        QTest::addColumn<qint64>("failedTicket");
        QTest::addColumn<QList<qint64>>("released");
        QTest::addColumn<qint64>("awaitedAfter"); // 0: none
        // Ticket 1 fails, so 2 and 3 go out. Ticket 3 is itself a command and becomes the awaited
        // one, which keeps 4 held.
        QTest::newRow("the awaited command") << qint64(1) << QList<qint64>({2, 3}) << qint64(3);
        QTest::newRow("a text written before it") << qint64(0) << QList<qint64>() << qint64(1);
        QTest::newRow("a held text") << qint64(2) << QList<qint64>() << qint64(1);
    }
    void failedSend()
    {
        QFETCH(qint64, failedTicket);
        QFETCH(QList<qint64>, released);
        QFETCH(qint64, awaitedAfter);
        SessionSendQueue q;
        // Starts the count at 0 so that the first command gets ticket 1: plain is 0, /model opus
        // 1, held 2, /compact 3 and after 4.
        q.nextTicket = 0;
        q.enqueue("plain", true, t0, true);
        q.enqueue("/model opus", true, t0, true);
        q.enqueue("held", true, t0, true);
        q.enqueue("/compact", true, t0, true);
        q.enqueue("after", true, t0, true);
        const QDateTime later = t0.addSecs(7);
        QCOMPARE(tickets(q.sendFailed(failedTicket, later, true)), released);
        // Zero can stand for "none" because ticket 0 belongs to a plain text here, which is not
        // awaited.
        QCOMPARE(q.awaited ? q.awaited->item.ticket : 0, awaitedAfter);
        if (!released.isEmpty())
            QCOMPARE(q.deadline(), later.addSecs(30));
        // Nothing awaited: nothing to release.
        SessionSendQueue open;
        QVERIFY(open.sendFailed(1, t0, true).isEmpty());
    }

    void startupFinishedWithoutAStartupWait()
    {
        SessionSendQueue q;
        q.enqueue("/model opus", true, t0, true);
        q.enqueue("held", true, t0, true);
        // Without a start-up wait the call must change nothing: the text is held by the command,
        // and letting it out here would send it ahead of the command's end.
        QVERIFY(q.startupFinished(t0, true).isEmpty());
        QVERIFY(q.awaited);
        QCOMPARE(q.heldTickets(), QSet<qint64>({2}));
    }
};

QRVN_TEST(SessionSendQueueTest)
} // namespace TestFile_SessionSendQueueTest

#include "SessionSendQueueTest.moc"
