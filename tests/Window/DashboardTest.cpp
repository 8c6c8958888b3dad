#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNDashboard.h"
#include "ScreenAgentWindow.h"
#include "SessionTabLabel.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QLabel>
#include <QScrollArea>
#include <QtTest>

namespace TestFile_DashboardTest {
namespace {
// A shown project window with `count` waiting tabs and its dashboard made visible by the
// window's own toggle.
struct DashboardWindow : ScreenAgentWindow
{
    explicit DashboardWindow(const std::optional<QString> &project = std::nullopt)
        : ScreenAgentWindow(project)
    {
        controller->window()->resize(1200, 800);
        controller->window()->show();
    }
    QRVNDashboard *dashboard() const { return controller->dashboard(); }
    QList<Session *> addTabs(int count, const QString &prefix = QStringLiteral("tab"))
    {
        QList<Session *> made;
        for (int i = 0; i < count; ++i)
            made << add(prefix + QString::number(i), QStringLiteral("ready\\n"));
        return made;
    }
};

QColor alpha(const QColor &colour, qreal a)
{
    QColor c = colour;
    c.setAlphaF(a);
    return c;
}

QStringList cardNames(const QRVNDashboard *dashboard)
{
    QStringList names;
    for (const DashboardCard *card : dashboard->cardViews())
        names << card->nameLabel()->text();
    return names;
}
}

class DashboardTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // 300 x 160 cards 16 apart from a 10-point margin, as many columns as the wider of the
    // scroll view and the dashboard less 60 holds, and never fewer than one; the grid is
    // as high as its rows need, or as the visible area when that is higher.
    void gridLayout_data()
    {
        QTest::addColumn<int>("dashboardWidth");
        QTest::addColumn<int>("scrollWidth"); // -1: where the dashboard placed it
        QTest::addColumn<int>("cards");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("gridHeight"); // -1: the visible area's
        QTest::newRow("948 wide, scroll view as wide: three columns") << 948 << 948 << 3 << 3 << -1;
        QTest::newRow("948 wide, scroll view 60 narrower: two columns") << 948 << -1 << 3 << 2 << -1;
        QTest::newRow("narrower than 300: one column") << 250 << -1 << 2 << 1 << -1;
        QTest::newRow("seven cards in three columns: three rows") << 948 << 948 << 7 << 3 << 548;
    }
    void gridLayout()
    {
        QFETCH(int, dashboardWidth);
        QFETCH(int, scrollWidth);
        QFETCH(int, cards);
        QFETCH(int, columns);
        QFETCH(int, gridHeight);
        DashboardWindow w;
        w.addTabs(cards);
        w.controller->toggleDashboard();
        QRVNDashboard *dashboard = w.dashboard();
        QVERIFY(!dashboard->isHidden());
        dashboard->resize(dashboardWidth, 500);
        QTRY_COMPARE(dashboard->scrollView()->width(), std::max(0, dashboardWidth - 60));
        if (scrollWidth >= 0)
            dashboard->scrollView()->resize(scrollWidth, dashboard->scrollView()->height());
        dashboard->layoutCards();

        QCOMPARE(dashboard->cardViews().size(), cards);
        for (int i = 0; i < cards; ++i)
            QCOMPARE(dashboard->cardViews().at(i)->geometry(),
                     QRect((i % columns) * 316 + 10, (i / columns) * 176 + 10, 300, 160));
        // Cards that fit leave the grid as high as the visible area, so no scroll bar shows.
        QCOMPARE(dashboard->gridContainer()->height(),
                 gridHeight >= 0 ? gridHeight : dashboard->scrollView()->viewport()->height());
        QCOMPARE(dashboard->gridContainer()->width(), std::max(dashboard->scrollView()->width(), dashboardWidth - 60));
    }

    // Empty, the grid says how to make a session; the first session made while it shows
    // becomes one card at (10, 10). Hidden, it ignores the list; shown again, it rebuilds.
    void emptyFirstCardAndHiding()
    {
        DashboardWindow w;
        w.controller->toggleDashboard();
        QRVNDashboard *dashboard = w.dashboard();
        QVERIFY(dashboard->emptyLabel());
        QCOMPARE(dashboard->emptyLabel()->text(), QStringLiteral("No active sessions. Press Ctrl+Shift+T to create one."));
        QVERIFY(dashboard->findChildren<QLabel *>().size() >= 2);
        QStringList texts;
        for (const QLabel *label : dashboard->findChildren<QLabel *>())
            texts << label->text();
        QVERIFY(texts.contains(QStringLiteral("DASHBOARD")));
        QVERIFY(texts.contains(QStringLiteral("All sessions at a glance. Press Ctrl+Shift+D to close.")));

        w.add(QStringLiteral("first"), QStringLiteral("x\\n"));
        QCOMPARE(dashboard->cardViews().size(), 1);
        QVERIFY(!dashboard->emptyLabel());
        QCOMPARE(dashboard->cardViews().first()->geometry(), QRect(10, 10, 300, 160));

        w.controller->toggleDashboard();
        QVERIFY(dashboard->isHidden());
        w.add(QStringLiteral("second"), QStringLiteral("x\\n"));
        QCOMPARE(dashboard->cardViews().size(), 1);
        w.controller->toggleDashboard();
        QCOMPARE(cardNames(dashboard), (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    }

    // A card's fixed texts, and the parts a state or usage post refreshes.
    void cardTexts()
    {
        DashboardWindow w; // no project folder: the tabs have no worktree
        Session *plain = w.add(QStringLiteral("plain-one"), QStringLiteral("x\\n"));
        Session *crown = w.add(QStringLiteral("crowned"), QStringLiteral("x\\n"));
        crown->setRole(SessionRole::orchestrator);
        crown->setWorktreePath(QStringLiteral("/work/tree/crowned"));
        crown->setModel(QStringLiteral("big-model"));
        plain->setState(SessionState::userInput);
        plain->setAuthStalledAt(QDateTime::currentDateTimeUtc());
        w.controller->toggleDashboard();
        const QList<DashboardCard *> cards = w.dashboard()->cardViews();
        QCOMPARE(cards.size(), 2);

        DashboardCard *p = cards.at(0);
        QCOMPARE(p->nameLabel()->text(), SessionTabLabel::markerPrefix(SessionRole::plain, true, false, false)
                                             + QStringLiteral("plain-one"));
        QCOMPARE(p->locationLabel()->text(), QStringLiteral("main"));
        QCOMPARE(p->modelLabel()->text(), QStringLiteral("Model: \u2014"));
        // Built while stalled: the word is red, the dot keeps the state's colour...
        QCOMPARE(p->statusLabel()->text(), QStringLiteral("Auth"));
        QCOMPARE(p->statusLabel()->palette().color(QPalette::WindowText), Theme::red());
        QCOMPARE(p->dotColour(), Theme::accent());
        // ...until the next change of that session.
        plain->setModel(QStringLiteral("small-model"));
        plain->postChange(Session::sessionUsageDidChange);
        QCOMPARE(p->dotColour(), Theme::red());
        QCOMPARE(p->modelLabel()->text(), QStringLiteral("Model: small-model"));

        DashboardCard *c = cards.at(1);
        QVERIFY2(c->nameLabel()->text().endsWith(QStringLiteral("crowned")), qPrintable(c->nameLabel()->text()));
        QCOMPARE(c->nameLabel()->text(), SessionTabLabel::markerPrefix(SessionRole::orchestrator, false, false, false)
                                             + QStringLiteral("crowned"));
        QCOMPARE(c->locationLabel()->text(), QStringLiteral("/work/tree/crowned"));
        QCOMPARE(c->modelLabel()->text(), QStringLiteral("Model: big-model"));
        QCOMPARE(c->terminateButton()->text(), QStringLiteral("Terminate"));
        QCOMPARE(c->terminateButton()->geometry(), QRect(128, 124, 80, 24));
        QCOMPARE(c->restartButton()->geometry(), QRect(216, 124, 70, 24));
        QCOMPARE(c->restartButton()->background(), alpha(Theme::accent(), 0.15));
        // The card's avatar, name and place change only on a rebuild.
        crown->setName(QStringLiteral("renamed"));
        crown->setState(SessionState::generating);
        crown->postChange(Session::sessionStateDidChange);
        QCOMPARE(c->statusLabel()->text(), QStringLiteral("Generating"));
        QCOMPARE(c->dotColour(), Theme::green());
        QVERIFY(c->nameLabel()->text().endsWith(QStringLiteral("crowned")));
    }

    // Which state and usage posts refresh a card: those of this window's manager, or
    // without a manager, naming a session that has a card, while the dashboard shows.
    void cardRefreshFollowsOwnPosts_data()
    {
        QTest::addColumn<QString>("poster"); // own, other, none
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("id"); // card, unknown, text
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("refreshed");
        const QString state = Session::sessionStateDidChange;
        const QString usage = Session::sessionUsageDidChange;
        QTest::newRow("own window's state post") << "own" << state << "card" << false << true;
        QTest::newRow("own window's usage post") << "own" << usage << "card" << false << true;
        QTest::newRow("post without an object") << "none" << state << "card" << false << true;
        QTest::newRow("another window's post") << "other" << state << "card" << false << false;
        QTest::newRow("hidden dashboard") << "own" << state << "card" << true << false;
        QTest::newRow("id without a card") << "own" << state << "unknown" << false << false;
        QTest::newRow("id that is not a UUID") << "own" << state << "text" << false << false;
    }
    void cardRefreshFollowsOwnPosts()
    {
        QFETCH(QString, poster);
        QFETCH(QString, name);
        QFETCH(QString, id);
        QFETCH(bool, hidden);
        QFETCH(bool, refreshed);
        DashboardWindow w;
        ScreenAgentWindow other(std::nullopt);
        const QList<Session *> tabs = w.addTabs(2);
        for (Session *s : tabs)
            s->setState(SessionState::idle);
        w.controller->toggleDashboard();
        DashboardCard *second = w.dashboard()->cardViews().at(1);
        DashboardCard *first = w.dashboard()->cardViews().at(0);
        QCOMPARE(second->statusLabel()->text(), QStringLiteral("Idle"));
        if (hidden)
            w.controller->toggleDashboard();

        for (Session *s : tabs)
            s->setState(SessionState::needsAttention);
        const void *object = poster == QLatin1String("own") ? static_cast<const void *>(w.manager())
                             : poster == QLatin1String("other") ? static_cast<const void *>(other.manager())
                                                                : nullptr;
        const QVariant value = id == QLatin1String("card")      ? QVariant::fromValue(tabs.at(1)->id())
                               : id == QLatin1String("unknown") ? QVariant::fromValue(QUuid::createUuid())
                                                                : QVariant(tabs.at(1)->id().toString());
        NotificationCenter::defaultCenter().post(name, object, {{Session::sessionIDKey, value}});
        QCOMPARE(second->statusLabel()->text(), refreshed ? QStringLiteral("Attention") : QStringLiteral("Idle"));
        // The post names one card; the other stays as it was.
        QCOMPARE(first->statusLabel()->text(), QStringLiteral("Idle"));
    }

    // Only this window's list posts (or those without a manager) rebuild the grid.
    void listPostsOfOtherWindowsIgnored()
    {
        DashboardWindow w;
        ScreenAgentWindow other(std::nullopt);
        w.addTabs(1);
        w.controller->toggleDashboard();
        QPointer<DashboardCard> card = w.dashboard()->cardViews().first();
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, other.manager());
        QVERIFY(card);
        QCOMPARE(w.dashboard()->cardViews().first(), card.data());
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, w.manager());
        QVERIFY(!card);
        QCOMPARE(w.dashboard()->cardViews().size(), 1);
    }

    // Two quick clicks on Terminate close that session once: the second lookup, by id,
    // finds it gone and closes nobody else. Restart replaces the session by its id.
    void terminateTwiceClosesOnceAndRestart()
    {
        DashboardWindow w;
        const QList<Session *> tabs = w.addTabs(3);
        const QUuid firstID = tabs.at(0)->id();
        const QUuid middleID = tabs.at(1)->id();
        const QUuid lastID = tabs.at(2)->id();
        w.controller->toggleDashboard();
        DashboardCard *middle = w.dashboard()->cardViews().at(1);
        DashboardCardButton *terminate = middle->terminateButton();
        QTest::mouseClick(terminate, Qt::LeftButton);
        QCOMPARE(terminate->background(), alpha(Theme::red(), 0.5));
        QTest::mouseClick(terminate, Qt::LeftButton);
        QTRY_COMPARE(w.manager()->sessions().size(), 2);
        QTest::qWait(400);
        QCOMPARE(w.manager()->sessions().size(), 2);
        QVERIFY(!w.manager()->sessionWithId(middleID));
        QVERIFY(w.manager()->sessionWithId(firstID));
        QVERIFY(w.manager()->sessionWithId(lastID));
        QCOMPARE(cardNames(w.dashboard()), (QStringList{QStringLiteral("tab0"), QStringLiteral("tab2")}));

        QTest::mouseClick(w.dashboard()->cardViews().at(1)->restartButton(), Qt::LeftButton);
        QTRY_VERIFY(!w.manager()->sessionWithId(lastID));
        QCOMPARE(w.manager()->sessions().size(), 2);
        QCOMPARE(w.manager()->sessions().last()->name(), QStringLiteral("tab2"));
        QCOMPARE(cardNames(w.dashboard()), (QStringList{QStringLiteral("tab0"), QStringLiteral("tab2")}));
    }

    // A card outliving its session keeps its texts; its buttons then do nothing. A flash
    // puts the button's colour back.
    void cardOfAGoneSession()
    {
        ScreenAgentWindow w(std::nullopt);
        Session *gone = w.add(QStringLiteral("gone"), QStringLiteral("x\\n"));
        Session *kept = w.add(QStringLiteral("kept"), QStringLiteral("x\\n"));
        DashboardCard card(gone, [&] { return w.manager(); });
        DashboardCard keptCard(kept, [] { return static_cast<SessionManager *>(nullptr); });
        QTest::mouseClick(keptCard.restartButton(), Qt::LeftButton);
        QCOMPARE(keptCard.restartButton()->background(), alpha(Theme::accent(), 0.5));
        QTRY_COMPARE(keptCard.restartButton()->background(), alpha(Theme::accent(), 0.15));

        w.manager()->closeSession(0);
        QTRY_VERIFY(!card.session());
        card.refreshDynamic();
        QCOMPARE(card.nameLabel()->text(), QStringLiteral("gone"));
        QTest::mouseClick(card.terminateButton(), Qt::LeftButton);
        QCOMPARE(card.terminateButton()->background(), alpha(Theme::red(), 0.15));
        QTest::qWait(300);
        QCOMPARE(w.manager()->sessions(), QList<Session *>{kept});
    }
};

QRVN_TEST(DashboardTest)
} // namespace TestFile_DashboardTest

#include "DashboardTest.moc"
