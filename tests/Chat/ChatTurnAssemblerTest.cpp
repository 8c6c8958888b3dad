/*
 * Checks how chat messages and tool results, fed one by one to a ChatTurnAssembler, become changes
 * to show, and how spans and ages of time are worded. The main test is one story told to a single
 * assembler: what a step yields depends on the steps before it, so they can't be reordered or
 * split. msg() builds the input, and dump() folds the resulting changes into a short string to
 * compare. Times are offsets from one fixed moment, so the texts don't depend on the clock.
 */
#include "Chat/ChatTimeFormat.h"
#include "Chat/ChatTurnAssembler.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ChatTurnAssemblerTest {
using Change = ChatTurnAssembler::Change;

namespace {
const QDateTime t0(QDate(2025, 1, 31), QTime(10, 0, 0), Qt::UTC);

// The id doubles as the text. Without atSeconds the message has no time at all, which differs from
// 0, the moment t0 itself.
ChatMessage msg(ChatMessage::Kind kind, const QString &id, std::optional<int> atSeconds)
{
    const std::optional<QDateTime> at = atSeconds ? std::optional(t0.addSecs(*atSeconds)) : std::nullopt;
    if (kind == ChatMessage::Kind::tool)
        return ChatMessage::tool(id, ToolCall{"Bash", "Bash", id, {}}, at);
    return ChatMessage::make(id, kind, id, at);
}

// A compact oracle: one word per change, with the group's title or the footer's text.
QString dump(const QList<Change> &changes, const QDateTime &now)
{
    // Indexed by the number of c.kind, so the order has to match that of the change kinds; a kind
    // added in the middle would shift the words after it.
    static const char *names[] = {"owner", "notice", "crown", "opened", "updated", "footer"};
    QStringList out;
    for (const Change &c : changes) {
        QString word = QString::fromLatin1(names[int(c.kind)]);
        if (c.group)
            word += '[' + c.group->title() + ']';
        if (c.footer)
            word += '[' + c.footer->text(now) + ']';
        out << word;
    }
    return out.join(' ');
}
}

class ChatTurnAssemblerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void turns()
    {
        using K = ChatMessage::Kind;
        ChatTurnAssembler a;
        const QDateTime now = t0.addSecs(7200);
        QList<Change> all;
        // A crown text before any turn start: age only.
        QCOMPARE(dump(a.consume(msg(K::crown, "c0", 0)), now), QStringLiteral("crown footer[2h ago]"));
        QCOMPARE(dump(a.consume(ChatFeedEvent::toolResult(t0)), now), QString()); // no group yet
        QCOMPARE(dump(a.consume(msg(K::owner, "o", 10)), now), QStringLiteral("owner"));
        QCOMPARE(dump(a.consume(ChatFeedEvent::toolResult(t0.addSecs(11))), now), QString());
        QCOMPARE(dump(a.consume(msg(K::tool, "t1", std::nullopt)), now), QStringLiteral("opened[1 tool call]"));
        QCOMPARE(dump(a.consume(msg(K::tool, "t2", 12)), now), QStringLiteral("updated[2 tool calls]"));
        // t1 came without a time, so the group's span starts at t2.
        QCOMPARE(a.group()->firstCallAt, t0.addSecs(12));
        QCOMPARE(dump(a.consume(ChatFeedEvent::toolResult(t0.addSecs(17))), now),
                 QStringLiteral("updated[2 tool calls \u00B7 5.0s]"));
        // A result older than the last one still yields an update but doesn't shorten the span: it
        // stays 17 - 12 = 5 s, not 15 - 12 = 3 s.
        QCOMPARE(dump(a.consume(ChatFeedEvent::toolResult(t0.addSecs(15))), now),
                 QStringLiteral("updated[2 tool calls \u00B7 5.0s]"));
        // Counted from the owner's message: 22 - 10 = 12 s. The age is 7200 - 22 = 7178 s, just
        // short of two hours, and is cut down to 1h.
        QCOMPARE(dump(a.consume(msg(K::crown, "c1", 22)), now),
                 QStringLiteral("crown footer[Answered in 12s \u00B7 1h ago]"));
        // A crown text doesn't end the group: the next call joins it, and the turn still counts
        // from the owner's message, 75 - 10 = 65 s below.
        QCOMPARE(dump(a.consume(msg(K::tool, "t3", 23)), now), QStringLiteral("updated[3 tool calls \u00B7 5.0s]"));
        QCOMPARE(dump(a.consume(msg(K::crown, "c2", 75)), now),
                 QStringLiteral("crown footer[Answered in 1m 5s \u00B7 1h ago]"));
        QCOMPARE(dump(a.consume(msg(K::notice, "n", std::nullopt)), now), QStringLiteral("notice"));
        QVERIFY(!a.group());
        // Without a time there is still a footer, but its text is empty.
        QCOMPARE(dump(a.consume(msg(K::crown, "c3", std::nullopt)), now), QStringLiteral("crown footer[]"));
    }

    void groupWithResultBeforeItsFirstCall()
    {
        ChatToolGroup group;
        group.add(ToolCall{}, t0.addSecs(5));
        // The span would be -5 s; the title shows it as zero.
        group.lastResultAt = t0;
        QCOMPARE(group.title(), QStringLiteral("1 tool call \u00B7 0.0s"));
    }

    void durations_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << -3.0 << "0.0s";
        QTest::newRow("9.94") << 9.94 << "9.9s";
        // The decimal form is chosen by the unrounded value, which is below 10, so rounding may
        // still print 10.0.
        QTest::newRow("9.96 rounds up in the decimal form") << 9.96 << "10.0s";
        QTest::newRow("42") << 42.4 << "42s";
        QTest::newRow("59.5 rounds to a minute") << 59.5 << "1m";
        QTest::newRow("245") << 245.0 << "4m 5s";
        // 60 minutes and 59 seconds: from an hour on, seconds are dropped, not rounded up.
        QTest::newRow("3659") << 3659.0 << "1h";
        QTest::newRow("3660") << 3660.0 << "1h 1m";
        QTest::newRow("8040") << 8040.0 << "2h 14m";
    }

    void durations()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        // The point stays whatever the locale.
        QLocale::setDefault(QLocale(QLocale::German));
        QCOMPARE(ChatTimeFormat::duration(seconds), text);
        QLocale::setDefault(QLocale::c());
    }

    void ages_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("future") << qint64(-5000) << "just now";
        QTest::newRow("59.9 s") << qint64(59900) << "just now";
        QTest::newRow("60 s") << qint64(60000) << "1m ago";
        QTest::newRow("3599 s") << qint64(3599000) << "59m ago";
        QTest::newRow("3600 s") << qint64(3600000) << "1h ago";
        QTest::newRow("86400 s") << qint64(86400000) << "1d ago";
    }

    void ages()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(ChatTimeFormat::relative(t0, t0.addMSecs(ms)), text);
    }

    void messageModelEquality()
    {
        const ToolCall call{"mcp__q__spawn", "spawn", "", "{}"};
        QCOMPARE(call.foldedLine(), QStringLiteral("spawn"));
        QCOMPARE((ToolCall{"mcp__q__say", "say", "w1", ""}).foldedLine(), QStringLiteral("say  w1"));
        const ChatMessage timed = ChatMessage::make("i", ChatMessage::Kind::owner, "x", t0);
        const ChatMessage untimed = ChatMessage::make("i", ChatMessage::Kind::owner, "x", std::nullopt);
        // The time counts in the comparison, so a message that only gains a time is a changed one.
        QVERIFY(!(timed == untimed));
        QCOMPARE(ChatFeedEvent::toolResult(t0), ChatFeedEvent::toolResult(t0));
        QVERIFY(!(ChatFeedEvent::fromMessage(timed) == ChatFeedEvent::toolResult(t0)));
    }
};

QRVN_TEST(ChatTurnAssemblerTest)
} // namespace TestFile_ChatTurnAssemblerTest

#include "ChatTurnAssemblerTest.moc"
