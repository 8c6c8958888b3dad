#include "Chat/ChatPendingEcho.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ChatPendingEchoTest {
namespace {

const QDateTime kBase = QDateTime::fromString(QStringLiteral("2025-03-01T10:00:00Z"), Qt::ISODate);

// Runs a script of ledger steps separated by ";" and answers what each step returned,
// joined by " ". In texts "_" stands for a blank and "~" for a line feed. Steps:
//   rec TEXT [q] [busy] [tN] @S  record at S seconds    -> id or -
//   res TEXT                     resolve an echo        -> id or -
//   stale @S [busy]              20-second check at S   -> [ids]
//   sent ID @S [busy]            released by the queue  -> id or -
//   resent ID @S [q] [busy] [tN] sent again             -> id or -
//   und tN                       typing ticket N failed -> id or -
//   work                         the agent works        -> [ids whose mark went]
//   foreign                      an owner turn not ours -> .
//   rm ID                        forget                 -> true or false
//   flags ID                     q queued, u undelivered, p picked up, i sent while idle -> letters, "none"
//   next                         the next id            -> number
QString run(const QString &script)
{
    ChatPendingEcho ledger;
    QStringList out;
    const auto ids = [](const QList<ChatPendingEcho::Entry> &entries) -> QString {
        QStringList list;
        for (const ChatPendingEcho::Entry &e : entries)
            list << QString::number(e.id);
        return QLatin1Char('[') + list.join(QLatin1Char(',')) + QLatin1Char(']');
    };
    const auto one = [](const std::optional<ChatPendingEcho::Entry> &e) -> QString {
        return e ? QString::number(e->id) : QStringLiteral("-");
    };
    for (const QString &rawStep : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList words = rawStep.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString op = words.value(0);
        bool queued = false;
        bool busy = false;
        std::optional<qint64> ticket;
        QDateTime at = kBase;
        for (const QString &w : words.mid(1)) {
            if (w == QLatin1String("q"))
                queued = true;
            else if (w == QLatin1String("busy"))
                busy = true;
            else if (w.startsWith(QLatin1Char('t')) && w.size() > 1 && w[1].isDigit())
                ticket = w.mid(1).toLongLong();
            else if (w.startsWith(QLatin1Char('@')))
                at = kBase.addMSecs(qint64(w.mid(1).toDouble() * 1000));
        }
        const QString text = QString(words.value(1)).replace(u'_', u' ').replace(u'~', u'\n');
        const qint64 id = words.value(1).toLongLong();
        if (op == QLatin1String("rec"))
            out << one(ledger.record(text, at, queued, ticket, busy));
        else if (op == QLatin1String("res"))
            out << one(ledger.resolve(text));
        else if (op == QLatin1String("stale"))
            out << ids(ledger.markStale(at, 20, busy));
        else if (op == QLatin1String("sent"))
            out << one(ledger.markSent(id, at, busy));
        else if (op == QLatin1String("resent"))
            out << one(ledger.markResent(id, at, queued, ticket, busy));
        else if (op == QLatin1String("und"))
            out << one(ledger.markUndelivered(words.value(1).mid(1).toLongLong()));
        else if (op == QLatin1String("work"))
            out << ids(ledger.noteAgentWorking());
        else if (op == QLatin1String("foreign")) {
            ledger.noteForeignTurn();
            out << QStringLiteral(".");
        } else if (op == QLatin1String("rm"))
            out << (ledger.remove(id) ? QStringLiteral("true") : QStringLiteral("false"));
        else if (op == QLatin1String("flags")) {
            const std::optional<ChatPendingEcho::Entry> e = ledger.entry(id);
            QString f;
            if (e) {
                f += e->queued ? QStringLiteral("q") : QString();
                f += e->undelivered ? QStringLiteral("u") : QString();
                f += e->pickedUp ? QStringLiteral("p") : QString();
                f += e->sentWhileIdle ? QStringLiteral("i") : QString();
            }
            out << (e ? (f.isEmpty() ? QStringLiteral("0") : f) : QStringLiteral("none"));
        } else if (op == QLatin1String("next"))
            out << QString::number(ledger.nextID);
        else
            out << QStringLiteral("?") + op;
    }
    return out.join(QLatin1Char(' '));
}

} // namespace

class ChatPendingEchoTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each case is a script of ledger steps and what the steps returned.
    void transitions_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("returns");

        QTest::newRow("blank text records nothing and keeps the id")
            << "rec _~_ @0; next; rec hi @0" << "- 1 1";
        QTest::newRow("recorded text is trimmed; sent while idle") << "rec _hi~ @0; flags 1; res hi" << "1 i 1";
        QTest::newRow("sent while busy is not sent while idle") << "rec hi busy @0; flags 1" << "1 0";
        QTest::newRow("held is queued, not idle") << "rec hi q t7 @0; flags 1" << "1 q";
        QTest::newRow("same text twice: echoes settle oldest first")
            << "rec a @0; rec a @1; res a; res a; res a" << "1 2 1 2 -";
        QTest::newRow("echo with surrounding blanks resolves") << "rec hi @0; res __hi~" << "1 1";
        QTest::newRow("echo differing in case does not") << "rec hi @0; res HI" << "1 -";
        QTest::newRow("inner white space counts") << "rec a_b @0; res a__b" << "1 -";
        // The agent writes the text back with each tab as four blanks and accents composed.
        QTest::newRow("echo with tabs written as blanks resolves")
            << "rec \tif_(a)~\t\treturn @0; res ____if_(a)~________return" << "1 1";
        QTest::newRow("a tab is not any blank") << "rec a\tb @0; res a_b" << "1 -";
        QTest::newRow("echo with composed accents resolves") << "rec e\u0301t\u00e9 @0; res \u00e9te\u0301" << "1 1";
        QTest::newRow("stale once after 20 s, then no more")
            << "rec hi @0; stale @19.9; stale @20; stale @40; flags 1" << "1 [] [1] [] ui";
        QTest::newRow("stale changes nothing while busy")
            << "rec hi @0; stale @500 busy; flags 1" << "1 [] i";
        QTest::newRow("picked up is not stale; after a foreign turn it is")
            << "rec hi @0; work; stale @30; foreign; flags 1; stale @31" << "1 [] [] . 0 [1]";
        QTest::newRow("held is never stale; counts from its release")
            << "rec hi q t3 @0; stale @60; sent 1 @50; stale @69; stale @70" << "1 [] 1 [] [1]";
        QTest::newRow("released while busy is not idle") << "rec hi q t3 @0; sent 1 @5 busy; flags 1" << "1 1 0";
        QTest::newRow("not delivered sent while idle loses its mark when the agent works")
            << "rec hi @0; stale @20; work; flags 1" << "1 [1] [1] pi";
        QTest::newRow("not delivered sent while busy keeps it")
            << "rec hi busy @0; stale @20; work; flags 1" << "1 [1] [] u";
        QTest::newRow("failed ticket of a held entry changes nothing")
            << "rec hi q t4 @0; und t4; flags 1" << "1 - q";
        QTest::newRow("failed ticket twice: the second returns nothing")
            << "rec hi t4 @0; und t4; und t4" << "1 1 -";
        QTest::newRow("failed ticket: no longer idle, work does not withdraw")
            << "rec hi t4 @0; work; und t4; flags 1; work; flags 1" << "1 [] 1 u [] u";
        QTest::newRow("unknown ticket") << "rec hi t4 @0; und t5" << "1 -";
        QTest::newRow("sent again clears the mark and takes the new receipt")
            << "rec hi t4 @0; und t4; resent 1 @30 q t9; flags 1; sent 1 @31; flags 1; stale @50; stale @51"
            << "1 1 1 q 1 i [] [1]";
        QTest::newRow("sent again while busy") << "rec hi @0; stale @20; resent 1 @21 busy; flags 1" << "1 [1] 1 0";
        QTest::newRow("remove: unknown false, known true and no longer resolved")
            << "rec hi @0; rm 9; rm 1; res hi; next" << "1 false true - 2";
        QTest::newRow("ids are not reused after removal") << "rec a @0; rm 1; rec b @0" << "1 true 2";
        QTest::newRow("operations on unknown ids") << "sent 3 @0; resent 3 @0; flags 3" << "- - none";
    }
    void transitions()
    {
        QFETCH(QString, script);
        QFETCH(QString, returns);
        QCOMPARE(run(script), returns);
    }

    // Emptying the entries, as a feed that starts over does, keeps the ids rising.
    void emptiedLedgerKeepsCounting()
    {
        ChatPendingEcho ledger;
        ledger.record(QStringLiteral("a"), kBase, false, 1, false);
        ledger.record(QStringLiteral("b"), kBase, true, 2, false);
        QCOMPARE(ledger.queuedEntries().size(), 1);
        ledger.entries.clear();
        QCOMPARE(ledger.record(QStringLiteral("c"), kBase, false, 3, false)->id, 3);
        QVERIFY(!ledger.resolve(QStringLiteral("a")));
    }
};

QRVN_TEST(ChatPendingEchoTest)
} // namespace TestFile_ChatPendingEchoTest

#include "ChatPendingEchoTest.moc"
