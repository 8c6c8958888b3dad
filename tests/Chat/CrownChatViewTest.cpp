/*
 * Checks how CrownChatView turns chat events into rows, a state line and a scroll position. A
 * ScriptedFeed stands in for a real event source: it counts the view's follow and stop calls and
 * delivers what a test hands it. Events reach the view either directly through apply, where the
 * result is compared at once, or through the feed, where the tests poll for it. The view takes
 * ownership of the feed, so the tests allocate one and do not delete it.
 */
#include "Chat/ChatEventFeed.h"
#include "ChatRows.h"
#include "CrownChatView.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

namespace TestFile_CrownChatViewTest {
namespace {

// A feed the test drives: it records what the view asks of it.
class ScriptedFeed : public ChatEventFeed
{
public:
    int follows = 0;
    int stops = 0;
    void follow(Session *) override { ++follows; }
    void stop() override
    {
        ++stops;
        // The per-object count dies with the feed, so a static one is kept too:
        // teardownStopsTheFeed reads it after the view has destroyed the feed.
        ++stopsSeen;
    }
    static inline int stopsSeen = 0;
    void reset() { deliverReset(); }
    void push(const QList<ChatFeedEvent> &events) { deliverEvents(events); }
};

// Shared by the four builders below and not reset between tests, so no two messages get the same
// id. The message times are offsets from kBase in seconds, taken from the same counter.
int g_id = 0;
const QDateTime kBase = QDateTime::fromString(QStringLiteral("2025-01-31T09:00:00Z"), Qt::ISODate);

ChatFeedEvent owner(const QString &text)
{
    return ChatFeedEvent::fromMessage(
        ChatMessage::make(QString::number(++g_id), ChatMessage::Kind::owner, text, kBase.addSecs(g_id)));
}
ChatFeedEvent crown(const QString &text)
{
    return ChatFeedEvent::fromMessage(
        ChatMessage::make(QString::number(++g_id), ChatMessage::Kind::crown, text, kBase.addSecs(g_id)));
}
ChatFeedEvent notice(const QString &text)
{
    return ChatFeedEvent::fromMessage(
        ChatMessage::make(QString::number(++g_id), ChatMessage::Kind::notice, text, kBase.addSecs(g_id)));
}
ChatFeedEvent tool(const QString &name)
{
    return ChatFeedEvent::fromMessage(
        ChatMessage::tool(QString::number(++g_id), ToolCall{name, name, {}, {}}, kBase.addSecs(g_id)));
}

// One letter per row: o owner, c crown, n notice, g tool group, f footer.
QString shape(const CrownChatView &view)
{
    QString s;
    for (QWidget *row : view.rows()) {
        // Notice and crown rows are recognised by object name, the others by their C++ type. A
        // widget that fits none becomes "?", which no expected string contains, so an unknown row
        // fails the comparison instead of being skipped.
        if (qobject_cast<QLabel *>(row) && row->objectName() == QLatin1String("chatNoticeRow"))
            s += u'n';
        else if (dynamic_cast<ChatOwnerRowView *>(row))
            s += u'o';
        else if (dynamic_cast<ChatToolGroupRowView *>(row))
            s += u'g';
        else if (dynamic_cast<ChatTurnFooterRowView *>(row))
            s += u'f';
        else if (row->objectName() == QLatin1String("chatCrownRow"))
            s += u'c';
        else
            s += u'?';
    }
    return s;
}

} // namespace

class CrownChatViewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs turnsBecomeRows once for each row added here; QFETCH there reads the columns by
    // name.
    void turnsBecomeRows_data()
    {
        QTest::addColumn<QList<ChatFeedEvent>>("events");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<int>("groupCalls"); // of the current group row, -1 for none

        // "Read" opens the group and "Bash" joins it although a crown message came between, so
        // there is one g holding 2 calls. The footer stays behind the last crown row.
        QTest::newRow("crown between tool calls keeps the group")
            << QList<ChatFeedEvent>{owner("go"), tool("Read"), crown("reading"), tool("Bash"), crown("done")}
            << "ogccf" << 2;
        // The second owner message starts a new turn: "Bash" gets a group of its own, and the
        // current group therefore counts 1 call, not 2. The first turn keeps its footer.
        QTest::newRow("owner closes the group")
            << QList<ChatFeedEvent>{owner("a"), tool("Read"), crown("x"), owner("b"), tool("Bash")} << "ogcfog" << 1;
        QTest::newRow("notice closes the group")
            << QList<ChatFeedEvent>{owner("a"), tool("Read"), notice("compacted"), tool("Bash")} << "ogng" << 1;
        // Three crown messages in one turn still leave a single footer, moved to the end. With no
        // tool call there is no group, hence -1.
        QTest::newRow("two footers in one turn, one row, last")
            << QList<ChatFeedEvent>{owner("a"), crown("one"), crown("two"), crown("three")} << "occcf" << -1;
    }

    void turnsBecomeRows()
    {
        QFETCH(QList<ChatFeedEvent>, events);
        QFETCH(QString, rows);
        QFETCH(int, groupCalls);
        auto *feed = new ScriptedFeed;
        CrownChatView view(nullptr, {}, nullptr, feed);
        // The view starts following in its constructor, even when it has no session.
        QCOMPARE(feed->follows, 1);
        view.apply(events);
        QCOMPARE(shape(view), rows);
        QCOMPARE(view.currentGroupRow() ? int(view.currentGroupRow()->group().calls.size()) : -1, groupCalls);
    }

    void feedCallbacksReachTheView()
    {
        auto *feed = new ScriptedFeed;
        CrownChatView view(nullptr, {}, nullptr, feed);
        feed->push({owner("hello"), crown("hi")});
        // Polled, because what the feed delivers need not have reached the rows by the time push
        // returns.
        QTRY_COMPARE(shape(view), QStringLiteral("ocf"));
        feed->reset();
        QTRY_COMPARE(shape(view), QString());
        // A reset must also clear what the view remembers about its rows: it is back at the
        // bottom, and no removed footer is still held as the current one.
        QVERIFY(view.followsBottom());
        QVERIFY(!view.currentFooterRow());
        // After the reset the assembler starts fresh: a tool call opens a new group.
        feed->push({tool("Bash")});
        QTRY_COMPARE(shape(view), QStringLiteral("g"));
    }

    void rowsAreTrimmedToTheLimit()
    {
        auto *feed = new ScriptedFeed;
        CrownChatView view(nullptr, {}, nullptr, feed);
        QList<ChatFeedEvent> batch;
        for (int i = 1; i <= CrownChatView::kRowLimit + 50; ++i)
            batch << notice(QStringLiteral("n%1").arg(i));
        view.apply(batch);
        // Trimming takes rows from the top: of kRowLimit + 50 notices, n1 to n50 are gone and n51
        // is first. The label text includes the arrow the view puts before a notice.
        QCOMPARE(view.rows().size(), CrownChatView::kRowLimit);
        QCOMPARE(qobject_cast<QLabel *>(view.rows().first())->text(), QStringLiteral("\u21B3 n51"));
        // One row in, one row out: the limit also holds for a single addition to a full list, and
        // n52 moves to the front.
        view.apply({owner("one more")});
        QCOMPARE(view.rows().size(), CrownChatView::kRowLimit);
        QCOMPARE(qobject_cast<QLabel *>(view.rows().first())->text(), QStringLiteral("\u21B3 n52"));
    }

    void trimmedCurrentRowsStopBeingCurrent()
    {
        auto *feed = new ScriptedFeed;
        CrownChatView view(nullptr, {}, nullptr, feed);
        view.apply({owner("a"), tool("Read"), crown("x")});
        QVERIFY(view.currentGroupRow());
        QList<ChatFeedEvent> filler;
        for (int i = 0; i < CrownChatView::kRowLimit; ++i)
            filler << crown(QStringLiteral("c%1").arg(i));
        // The four rows so far are owner, group, crown and footer. A further kRowLimit crown rows
        // push the group out while its turn is still open, so the view must forget the pointer to
        // it.
        view.apply(filler);
        QVERIFY(!view.currentGroupRow());
        view.apply({tool("Bash")}); // dropped update, no crash
        QCOMPARE(view.rows().size(), CrownChatView::kRowLimit);
    }

    void followsTheBottomWithinSlack_data()
    {
        QTest::addColumn<int>("aboveEnd");
        QTest::addColumn<bool>("follows");
        QTest::newRow("at the end") << 0 << true;
        // The slack is inclusive: 24 above the end still counts as the bottom, 25 does not.
        QTest::newRow("24 points up") << 24 << true;
        QTest::newRow("25 points up") << 25 << false;
        QTest::newRow("far up") << 400 << false;
    }

    void followsTheBottomWithinSlack()
    {
        QFETCH(int, aboveEnd);
        QFETCH(bool, follows);
        auto *feed = new ScriptedFeed;
        CrownChatView view(nullptr, {}, nullptr, feed);
        view.resize(500, 400);
        view.show();
        QList<ChatFeedEvent> batch;
        for (int i = 0; i < 80; ++i)
            batch << notice(QStringLiteral("line %1").arg(i));
        view.apply(batch);
        QScrollBar *bar = view.scrollView()->verticalScrollBar();
        // The range grows only once the layout has run, so wait for it. It must exceed 500 so that
        // the "far up" row can move back 400 without being clamped at the top.
        QTRY_VERIFY(bar->maximum() > 500);
        QTRY_COMPARE(bar->value(), bar->maximum());
        bar->setValue(bar->maximum() - aboveEnd);
        QCOMPARE(view.followsBottom(), follows);
        const int before = bar->value();
        // Taken before the new rows arrive, so that the growing maximum shows when they have been
        // laid out. Checking the position earlier would prove nothing.
        const int maximumBefore = bar->maximum();
        view.apply({notice("new"), notice("newer")});
        QTRY_VERIFY(bar->maximum() > maximumBefore);
        if (follows) {
            QTRY_COMPARE(bar->value(), bar->maximum());
            QVERIFY(bar->value() > before);
        } else {
            // A position that should stay put gives nothing to poll for, so allow a late scroll
            // time to happen before comparing.
            QTest::qWait(50);
            QCOMPARE(bar->value(), before);
        }
    }

    void stateLine_data()
    {
        QTest::addColumn<SessionState>("state");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QColor>("dot");
        QTest::newRow("generating") << SessionState::generating << "Generating" << Theme::green();
        QTest::newRow("thinking") << SessionState::thinking << "Thinking" << Theme::yellow();
        QTest::newRow("input") << SessionState::userInput << "Input" << Theme::accent();
        // Idle shows no word and shares its dot colour with exited, so only the text tells those
        // two apart.
        QTest::newRow("idle") << SessionState::idle << "" << Theme::text3();
        QTest::newRow("attention") << SessionState::needsAttention << "Attention" << Theme::red();
        QTest::newRow("exited") << SessionState::exited << "Exited" << Theme::text3();
    }

    void stateLine()
    {
        QFETCH(SessionState, state);
        QFETCH(QString, word);
        QFETCH(QColor, dot);
        Session session(QStringLiteral("crown"), std::nullopt, AgentRegistry::provider(QStringLiteral("claude")));
        CrownChatView view(&session, {}, nullptr, new ScriptedFeed);
        // Changing the state does not refresh the view by itself; the post carrying this session's
        // id does. postsOfOtherSessionsChangeNothing relies on the same split.
        session.setState(state);
        NotificationCenter::defaultCenter().post(Session::sessionStateDidChange, nullptr,
                                                 {{Session::sessionIDKey, QVariant::fromValue(session.id())}});
        QCOMPARE(view.stateText(), word);
        QCOMPARE(view.stateDotColour(), dot);
    }

    void postsOfOtherSessionsChangeNothing_data()
    {
        QTest::addColumn<QVariantMap>("info");
        QTest::newRow("another session") << QVariantMap{{Session::sessionIDKey, QVariant::fromValue(QUuid::createUuid())}};
        QTest::newRow("no session id") << QVariantMap{};
        // An id of the wrong type has to be ignored just like a missing or foreign one.
        QTest::newRow("id as text") << QVariantMap{{Session::sessionIDKey, QStringLiteral("not a uuid")}};
    }

    void postsOfOtherSessionsChangeNothing()
    {
        QFETCH(QVariantMap, info);
        Session session(QStringLiteral("crown"), std::nullopt, AgentRegistry::provider(QStringLiteral("claude")));
        auto *feed = new ScriptedFeed;
        CrownChatView view(&session, {}, nullptr, feed);
        session.setState(SessionState::generating);
        NotificationCenter::defaultCenter().post(Session::sessionStateDidChange, nullptr, info);
        NotificationCenter::defaultCenter().post(Session::sessionUsageDidChange, nullptr, info);
        // The session is already generating, so an empty text proves that the foreign state post
        // was not acted on. The count of 1 is the constructor's follow and shows the same for the
        // usage post.
        QCOMPARE(view.stateText(), QString());
        QCOMPARE(feed->follows, 1);
        // Its own post does count: usage changes make the feed look at the path again.
        NotificationCenter::defaultCenter().post(Session::sessionUsageDidChange, nullptr,
                                                 {{Session::sessionIDKey, QVariant::fromValue(session.id())}});
        QCOMPARE(feed->follows, 2);
    }

    void withoutSessionTheStateIsIdle()
    {
        CrownChatView view(nullptr, {}, nullptr, new ScriptedFeed);
        QCOMPARE(view.stateText(), QString());
        QCOMPARE(view.stateDotColour(), Theme::text3());
    }

    void teardownStopsTheFeed()
    {
        // Views destroyed in earlier tests have raised the static count, so it starts again from
        // zero here.
        ScriptedFeed::stopsSeen = 0;
        auto *feed = new ScriptedFeed;
        // QPointer turns null when its object is destroyed, which lets the test see that the feed
        // went with the view, and at once rather than on a later event loop pass.
        QPointer<ScriptedFeed> watch(feed);
        {
            CrownChatView view(nullptr, {}, nullptr, feed);
        }
        QCOMPARE(ScriptedFeed::stopsSeen, 1);
        QVERIFY(!watch);
    }
};

QRVN_TEST(CrownChatViewTest)
} // namespace TestFile_CrownChatViewTest

#include "CrownChatViewTest.moc"
