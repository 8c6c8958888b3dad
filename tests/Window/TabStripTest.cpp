/*
 * Drives the tab strip of a terminal pane through a real window controller and checks what the
 * user would meet: titles, dots, tooltips, scrolling, menus and the dialogs on closing a tab. The
 * tests add headless sessions to the controller's manager, change them there or act on the pane,
 * and read the result back from the pane's tab views. Where a step would ask the user something, a
 * scripted presenter answers it and records the texts shown. Static hooks, namely the close
 * guard's source and the notice sink, are shared by the whole process, so a test that sets one
 * clears it again. Results that arrive on a later turn of the event loop are waited for with the
 * QTRY macros.
 */
#include "HeadlessTab.h"
#include "NotificationManager.h"
#include "Remote/HostClient.h"
#include "Remote/HostProjectLink.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNFileEditor.h"
#include "QRVNTab.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "Session.h"
#include "SessionCloseGuard.h"
#include "SessionManager.h"
#include "ShownToolTip.h"
#include "TabStripWheel.h"
#include "TestHome.h"
#include "Theme.h"
#include "TestRegistry.h"

#include <QAction>
#include <QHash>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

namespace TestFile_TabStripTest {
namespace {
// Activates the new session unless told otherwise, so after a run of calls the last one added is
// the active tab. Tests that need the active tab to stay where it is pass false.
Session *addTab(SessionManager &manager, const QString &name, const QString &agent = QStringLiteral("shell"),
                SessionRole role = SessionRole::plain, bool activate = true)
{
    return addHeadlessTab(manager, name, agent, role, activate);
}

// Announces a state change by hand with the manager as the sender. Tests that set session fields
// directly call it once afterwards, so the strip is up to date before they compare anything.
void postState(SessionManager &manager)
{
    NotificationCenter::defaultCenter().post(Session::sessionStateDidChange, &manager);
}

// Reads the label's own text, not what is left of it after fitting the width. The text ends in a
// space, which is why the expected lists hold "B " and not "B".
QStringList titles(const QRVNTerminalPane &pane)
{
    QStringList list;
    for (const QRVNTab *tab : pane.tabViews())
        list << tab->title()->text();
    return list;
}

// Just the host varies between callers, but the first field is a new UUID each time, so two specs
// for the same host are still not equal. The last field is the tmux session name that the notice
// in closeByKind quotes.
RemoteSessionSpec remoteSpec(const QString &host)
{
    return {QUuid::createUuid(), host, QStringLiteral("/w"), QStringLiteral("claude"), QStringLiteral("claude"),
            QStringLiteral("qrvn-1")};
}
}

// Each test but wheel builds its own window controller, so sessions do not carry over from one row
// to the next. Qt Test pairs a slot ending in _data with the slot of the same name and runs that
// once per row.
class TabStripTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test and each data row. It marks onboarding as already shown
    // before a window controller exists.
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // A change of a signed field rebuilds the strip; usage and model never do. The last
    // four fields move the markers and the red title, so they are signed too.
    void signature_data()
    {
        // The key is matched by the if chain in signature(). A new row needs a branch there too:
        // an unknown key changes nothing, and with rebuilds false it would pass without testing
        // anything.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("rebuilds");
        QTest::newRow("name") << "name" << true;
        QTest::newRow("state") << "state" << true;
        QTest::newRow("hidden flag") << "hidden" << true;
        QTest::newRow("branch") << "branch" << true;
        QTest::newRow("file dirty") << "dirty" << true;
        QTest::newRow("auth stalled") << "stalled" << true;
        QTest::newRow("unrelayed notice") << "notice" << true;
        QTest::newRow("remote link down") << "link" << true;
        QTest::newRow("remote host") << "host" << true;
        QTest::newRow("usage") << "usage" << false;
        QTest::newRow("model") << "model" << false;
    }
    void signature()
    {
        QFETCH(QString, change);
        QFETCH(bool, rebuilds);
        QRVNWindowController window;
        SessionManager *manager = window.sessionManager();
        QRVNTerminalPane *pane = window.terminalPane();
        // This session is left alone. Its tab is the one watched below, so a changed pointer shows
        // that the whole strip was rebuilt and not just the tab of the changed session.
        addTab(*manager, QStringLiteral("first"));
        Session *session = addTab(*manager, QStringLiteral("second"));
        // Remote and connected from the start, so the "link" and "host" rows change one existing
        // value instead of turning a local session into a remote one.
        session->setRemote(remoteSpec(QStringLiteral("box")));
        session->setRemoteLink(RemoteLinkState::connected());
        const QString path = TestHome::makeDir(QStringLiteral("sig")) + QStringLiteral("/f.txt");
        {
            // The inner block destroys the QFile, which flushes and closes it, before the editor
            // opens the same path.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x\n");
        }
        auto *editor = new QRVNFileEditor(path);
        pane->addFileEditor(path, editor);
        // The editor loads in the background. The baseline signature has to wait for that, or the
        // end of the load could be mistaken for the change under test.
        QTRY_VERIFY(!editor->isLoading());
        // Brings the strip up to date with the remote fields and the new file tab, so that the
        // signature and the tab pointer taken next belong to a settled strip.
        postState(*manager);
        const QString before = pane->tabsSignature();
        QPointer<QRVNTab> firstTab = pane->tabViews().first();

        if (change == QLatin1String("name"))
            session->setName(QStringLiteral("renamed"));
        else if (change == QLatin1String("state"))
            session->setState(SessionState::needsAttention);
        else if (change == QLatin1String("hidden"))
            session->setDismissedAt(QDateTime::currentDateTimeUtc());
        else if (change == QLatin1String("branch"))
            session->setBranch(QStringLiteral("feature/x"));
        else if (change == QLatin1String("dirty"))
            editor->textView()->setPlainText(QStringLiteral("y\n"));
        else if (change == QLatin1String("stalled"))
            session->setAuthStalledAt(QDateTime::currentDateTimeUtc());
        else if (change == QLatin1String("notice"))
            session->setUnrelayedNoticeAt(QDateTime::currentDateTimeUtc());
        else if (change == QLatin1String("link"))
            session->setRemoteLink(RemoteLinkState::disconnected(RemoteExit{}));
        else if (change == QLatin1String("host"))
            session->setRemote(remoteSpec(QStringLiteral("other-box")));
        else if (change == QLatin1String("usage"))
            session->setTokensIn(5000);
        else if (change == QLatin1String("model"))
            session->setModel(QStringLiteral("opus"));
        postState(*manager);
        QCOMPARE(pane->tabsSignature() != before, rebuilds);
        // If the old tab is already deleted, the QPointer gives null, which differs from any live
        // tab. A new tab that happens to reuse the old address therefore still counts as a
        // rebuild.
        QCOMPARE(pane->tabViews().first() != firstTab.data(), rebuilds);
        if (rebuilds)
            QTRY_VERIFY(!firstTab); // released later, not under a running menu
    }

    // What one rebuild shows: tab order and names, which dot pulses, the active look.
    void rebuild()
    {
        QRVNWindowController window;
        SessionManager *manager = window.sessionManager();
        QRVNTerminalPane *pane = window.terminalPane();
        // The name "x" must not appear in the strip: for this role the expected title is the fixed
        // crown label.
        Session *crown = addTab(*manager, QStringLiteral("x"), QStringLiteral("claude"), SessionRole::orchestrator);
        // The limit is 22 characters. These 23 letters become the first 11, an ellipsis and the
        // last 10, which is 22 again, with "l" and "m" dropped. The next name has exactly 22 and
        // stays whole.
        Session *longName = addTab(*manager, QStringLiteral("abcdefghijklmnopqrstuvw")); // 23
        Session *exact = addTab(*manager, QStringLiteral("abcdefghijklmnopqrstuv")); // 22
        // The family is several code points joined into one visible character and has to count as
        // one: with b to z that makes 26. The cut keeps the family and b to k as the first 11 and
        // q to z as the last 10, so the emoji is never split.
        Session *emoji = addTab(*manager, QStringLiteral("👨‍👩‍👧bcdefghijklmnopqrstuvwxyz"));
        Session *hidden = addTab(*manager, QStringLiteral("hidden"));
        manager->dismissSession(hidden->id());
        crown->setState(SessionState::needsAttention);
        longName->setState(SessionState::userInput);
        // switchTo takes an index into the manager's full session list, hidden ones included, so
        // the position is looked up there and not counted from the visible tabs.
        manager->switchTo(manager->sessions().indexOf(longName));
        QCOMPARE(titles(*pane), QStringList({"👑 Orchestrator ", "abcdefghijk…nopqrstuvw ",
                                             "abcdefghijklmnopqrstuv ", "👨‍👩‍👧bcdefghijk…qrstuvwxyz "}));
        const QList<QRVNTab *> &tabs = pane->tabViews();
        QVERIFY(tabs.at(0)->dot()->isPulsing()); // inactive and calling
        QCOMPARE(tabs.at(0)->dot()->colour(), Theme::red());
        QVERIFY(!tabs.at(1)->dot()->isPulsing()); // calling, but active
        QVERIFY(tabs.at(1)->isActive());
        QVERIFY(!tabs.at(2)->dot()->isPulsing());
        QVERIFY(!tabs.at(2)->isActive());
        Q_UNUSED(exact)
        Q_UNUSED(emoji)
    }

    // Names from outside show as they are typed, also where they look like markup: the
    // tooltip of a session tab (its name and branch) and of a file tab (its path).
    void tooltipsShowNamesAsTyped()
    {
        QRVNWindowController window;
        SessionManager *manager = window.sessionManager();
        QRVNTerminalPane *pane = window.terminalPane();
        // Tags and an ampersand together: reading the name as rich text would swallow the tags,
        // and escaping it twice would show entities. Both would fail the comparison below.
        Session *session = addTab(*manager, QStringLiteral("<b>bold</b> & <i>co</i>"));
        session->setBranch(QStringLiteral("feature/<u>x</u>"));
        const QString file = TestHome::makeDir(QStringLiteral("<i>markup</i>")) + QStringLiteral("/a<br>b.txt");
        // Creates an empty file; the temporary QFile closes it at the end of the statement, before
        // the pane opens it.
        QFile(file).open(QIODevice::WriteOnly);
        pane->openFile(file);
        manager->switchTo(0);
        QCOMPARE(pane->tabViews().size(), 2);
        // Session tabs come before file tabs, so index 0 is the session. Its tooltip is the name,
        // a line break and the branch, each with its tags intact.
        QCOMPARE(shownToolTip(pane->tabViews().at(0)->toolTip()), QStringLiteral("<b>bold</b> & <i>co</i>\nfeature/<u>x</u>"));
        QVERIFY2(shownToolTip(pane->tabViews().at(1)->toolTip()).endsWith(QStringLiteral("<i>markup</i>/a<br>b.txt")),
                 qPrintable(pane->tabViews().at(1)->toolTip()));
    }

    // The active tab is scrolled into view once layout has run.
    void activeTabScrolledIntoView()
    {
        QRVNWindowController window;
        window.window()->resize(900, 600);
        window.window()->show();
        // Without an exposed window there is no real layout, and the scroll range and tab
        // positions read below would mean nothing.
        QVERIFY(QTest::qWaitForWindowExposed(window.window()));
        SessionManager *manager = window.sessionManager();
        for (int i = 0; i < 30; ++i)
            addTab(*manager, QStringLiteral("tab %1").arg(i));
        QScrollArea *scroll = window.terminalPane()->tabScroll();
        // Thirty tabs do not fit in 900 pixels, and the last one added is active, so the bar has
        // to leave 0. That alone does not prove the tab is whole in view, which the rectangle
        // check below does.
        QTRY_VERIFY(scroll->horizontalScrollBar()->value() > 0);
        const QRVNTab *last = window.terminalPane()->tabViews().last();
        QVERIFY(last->isActive());
        // Both rectangles are in viewport coordinates: the visible area starts at 0,0, and the
        // tab's corner is mapped into it. contains() demands the whole tab, so one cut at the edge
        // fails. The check is retried because layout and scrolling can finish after the tab is
        // added.
        const QRect shown(QPoint(), scroll->viewport()->size());
        QTRY_VERIFY2(shown.contains(QRect(last->mapTo(scroll->viewport(), QPoint()), last->size())),
                     qPrintable(QStringLiteral("tab at %1 of %2").arg(last->mapTo(scroll->viewport(), QPoint()).x())
                                    .arg(shown.width())));
    }

    void wheel_data()
    {
        // An offset plus a delta gives the new offset, with the sign reversed: a positive delta
        // scrolls towards the left end. Pixel deltas count one to one, so 100 with 30 gives 70.
        // Angle deltas count 40 points for each 120 units, so 100 with -240 gives 180.
        QTest::addColumn<int>("offset");
        QTest::addColumn<QPoint>("pixel");
        QTest::addColumn<QPoint>("angle");
        QTest::addColumn<int>("expected"); // -1: left to the scroll area
        // document 1000 wide in a 400-wide view: offsets 0...600
        QTest::newRow("touchpad swipe down moves left by its pixels") << 100 << QPoint(0, 30) << QPoint(0, 0) << 70;
        QTest::newRow("touchpad swipe up moves right") << 100 << QPoint(0, -30) << QPoint(0, 0) << 130;
        QTest::newRow("wheel notch: 40 points") << 100 << QPoint() << QPoint(0, -120) << 140;
        QTest::newRow("two notches") << 100 << QPoint() << QPoint(0, -240) << 180;
        // Clamped at both ends: 10 - 40 would be -30 and becomes 0, and in the next row 590 + 40
        // would be 630 and becomes 600, the document width less the view width.
        QTest::newRow("stops at the left end") << 10 << QPoint() << QPoint(0, 120) << 0;
        QTest::newRow("stops at the right end") << 590 << QPoint() << QPoint(0, -120) << 600;
        // The vertical part must be strictly larger than the sideways part for the strip to take
        // the event. A tie, as in the next row, is left to the scroll area as well.
        QTest::newRow("mostly sideways: standard") << 100 << QPoint(30, 10) << QPoint() << -1;
        QTest::newRow("equal: standard") << 100 << QPoint(10, 10) << QPoint() << -1;
    }
    void wheel()
    {
        QFETCH(int, offset);
        QFETCH(QPoint, pixel);
        QFETCH(QPoint, angle);
        QFETCH(int, expected);
        // An empty optional means the event is not handled here, which differs from an offset of
        // 0, a valid result at the left end.
        QCOMPARE(TabStripWheel::scrolledOffset(offset, 1000, 400, pixel, angle),
                 expected < 0 ? std::nullopt : std::optional<int>(expected));
    }

    // Ordinals count the visible tabs only: A hidden, B, C.
    void ordinals()
    {
        QRVNWindowController window;
        SessionManager *manager = window.sessionManager();
        QRVNTerminalPane *pane = window.terminalPane();
        Session *a = addTab(*manager, QStringLiteral("A"));
        addTab(*manager, QStringLiteral("B"));
        // Added without activation, so B is still the active session when A is hidden.
        addTab(*manager, QStringLiteral("C"), QStringLiteral("shell"), SessionRole::plain, false);
        manager->dismissSession(a->id());
        // With A hidden, ordinal 0 is B although B is at index 1 in the manager. Counting hidden
        // sessions would land on A.
        pane->switchToVisibleSession(0);
        QCOMPARE(manager->activeSession()->name(), QStringLiteral("B"));
        pane->switchToVisibleSession(1);
        QCOMPARE(manager->activeSession()->name(), QStringLiteral("C"));
        // Just two tabs are visible, so ordinal 2 is past the end. The call is ignored and C stays
        // active.
        pane->switchToVisibleSession(2);
        QCOMPARE(manager->activeSession()->name(), QStringLiteral("C"));
        // Revealing a hidden session does two things: it clears the dismissed mark and makes the
        // session active. A is then the first tab again, and index 0 in the hideSession call below
        // means A.
        pane->revealSession(a->id());
        QCOMPARE(manager->activeSession(), a);
        QVERIFY(!a->isDismissed());
        pane->hideSession(0);
        QVERIFY(a->isDismissed());
        QCOMPARE(titles(*pane), QStringList({"B ", "C "}));
    }

    void rename_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("name");
        QTest::newRow("blanks and a final line break go") << "  new name \n" << "new name";
        QTest::newRow("blanks only keep the old name") << "   " << "old";
        // The typed name is accepted although the first session already has it: names need not be
        // unique, so code must tell sessions apart by id and not by name.
        QTest::newRow("another tab's name is taken") << "other" << "other";
        // Nothing is left once such characters are removed, and an empty result keeps the old
        // name, just as for blanks. The direction marks in the next row are invisible too and
        // would otherwise give a tab with no visible title.
        QTest::newRow("control characters only keep the old name") << QStringLiteral("\u0001\u001b\u007f") << "old";
        QTest::newRow("direction marks only keep the old name")
            << QStringLiteral("\u202e\u2067\u200f\u200e") << "old";
        QTest::newRow("a control character before the name leaves no blank")
            << QStringLiteral("\u0007 new\u202e name\t") << "new name";
    }
    void rename()
    {
        QFETCH(QString, typed);
        QFETCH(QString, name);
        // Declared before the window controller and so destroyed after it: the presenter is there
        // for as long as the window can ask for a dialog.
        ScriptedDialogPresenter presenter;
        presenter.answers = {typed};
        QRVNWindowController window;
        SessionManager *manager = window.sessionManager();
        addTab(*manager, QStringLiteral("other"));
        Session *session = addTab(*manager, QStringLiteral("old"));
        // Index 1 is the session named "old"; "other" was added first and is at 0.
        window.terminalPane()->promptRenameSession(1);
        QCOMPARE(session->name(), name);
        // The first two texts are the title and the prompt, which quotes the name from before the
        // change. Whatever else the presenter records is not compared.
        QCOMPARE(presenter.shown.mid(0, 2), QStringList({"Rename Session", "Enter a new name for \"old\":"}));
    }

    // The context menu is built when it opens: "Reconnect" only for a remote tmux tab, and
    // enabled exactly while its link is down.
    void contextMenu()
    {
        QRVNWindowController window;
        SessionManager *manager = window.sessionManager();
        QRVNTerminalPane *pane = window.terminalPane();
        addTab(*manager, QStringLiteral("local"));
        Session *remote = addTab(*manager, QStringLiteral("remote"));
        remote->setRemote(remoteSpec(QStringLiteral("box")));
        remote->setRemoteLink(RemoteLinkState::connected());
        int reconnects = 0;
        remote->setReconnectRemote([&] { ++reconnects; });
        // Turns a menu into a list of texts with "-" for a separator, so one comparison covers the
        // items, their order and the grouping.
        auto titlesOf = [](QMenu *menu) {
            QStringList list;
            for (const QAction *action : menu->actions())
                list << (action->isSeparator() ? QStringLiteral("-") : action->text());
            return list;
        };
        // The caller owns the returned menu, hence the unique_ptr.
        std::unique_ptr<QMenu> local(pane->makeTabContextMenu(0));
        QCOMPARE(titlesOf(local.get()), QStringList({"Rename…", "Hide Tab", "-", "Close Session"}));
        std::unique_ptr<QMenu> up(pane->makeTabContextMenu(1));
        QCOMPARE(titlesOf(up.get()), QStringList({"Rename…", "Hide Tab", "Reconnect", "-", "Close Session"}));
        // Index 2 is "Reconnect", as the list just compared shows. The link is up, so there is
        // nothing to reconnect.
        QVERIFY(!up->actions().at(2)->isEnabled());
        remote->setRemoteLink(RemoteLinkState::disconnected(RemoteExit{}));
        // A new menu is made after the link goes down, since the one in "up" was built for the
        // connected state.
        std::unique_ptr<QMenu> down(pane->makeTabContextMenu(1));
        QVERIFY(down->actions().at(2)->isEnabled());
        down->actions().at(2)->trigger();
        QCOMPARE(reconnects, 1);
        down->actions().at(1)->trigger(); // Hide Tab
        QVERIFY(remote->isDismissed());
    }

    // A tab's menu stays open while the crown closes a worker to its left: the item then
    // chosen acts on the tab it was opened on, not on the one that slid into its place.
    void contextMenuFollowsItsTab_data()
    {
        QTest::addColumn<QString>("item");
        QTest::newRow("Rename…") << "Rename…";
        QTest::newRow("Hide Tab") << "Hide Tab";
        QTest::newRow("Reconnect") << "Reconnect";
        QTest::newRow("Close Session") << "Close Session";
    }
    void contextMenuFollowsItsTab()
    {
        QFETCH(QString, item);
        ScriptedDialogPresenter presenter;
        presenter.answers = {QStringLiteral("renamed")};
        QRVNWindowController window;
        SessionManager *manager = window.sessionManager();
        QRVNTerminalPane *pane = window.terminalPane();
        // The order matters: worker, opened and next are at 0, 1 and 2. Closing the worker moves
        // opened to 0 and next to 1, so an action that had kept the index 1 would hit next.
        addTab(*manager, QStringLiteral("worker"));
        // A QPointer, since the "Close Session" row deletes this session and the test then has to
        // see it become null.
        QPointer<Session> opened = addTab(*manager, QStringLiteral("opened"));
        QPointer<Session> next = addTab(*manager, QStringLiteral("next"));
        QHash<Session *, int> reconnects;
        // Both links are down and each callback counts under its own session, so a reconnect sent
        // to the wrong tab is possible and would show up in the count for next.
        for (Session *remote : {opened.data(), next.data()}) {
            remote->setRemote(remoteSpec(QStringLiteral("box")));
            remote->setRemoteLink(RemoteLinkState::disconnected(RemoteExit{}));
            remote->setReconnectRemote([&reconnects, remote] { ++reconnects[remote]; });
        }
        std::unique_ptr<QMenu> menu(pane->makeTabContextMenu(1));
        manager->closeSession(0);
        QCOMPARE(manager->sessions().indexOf(opened.data()), 0);
        QAction *chosen = nullptr;
        for (QAction *action : menu->actions())
            if (action->text() == item)
                chosen = action;
        QVERIFY(chosen);
        chosen->trigger();

        // Checked for each item first: the neighbour that moved into the old position still exists
        // and keeps its name, its visibility and its link untouched.
        QVERIFY(next);
        QCOMPARE(next->name(), QStringLiteral("next"));
        QVERIFY(!next->isDismissed());
        QCOMPARE(reconnects.value(next.data()), 0);
        if (item == QLatin1String("Close Session")) {
            // The session object is released on a later turn of the loop, so its end is waited for
            // before the list is compared.
            QTRY_VERIFY(!opened);
            QCOMPARE(manager->sessions(), QList<Session *>({next.data()}));
            return;
        }
        QVERIFY(opened);
        QCOMPARE(manager->sessions().size(), 2);
        if (item == QStringLiteral("Rename…"))
            QCOMPARE(opened->name(), QStringLiteral("renamed"));
        else if (item == QLatin1String("Hide Tab"))
            QVERIFY(opened->isDismissed());
        else
            QCOMPARE(reconnects.value(opened.data()), 1);
    }

    // The dialog each kind of session asks for, and what each answer does.
    void closeByKind_data()
    {
        // "button" is the position of the answer among the dialog's buttons, starting at 0.
        // "dialog" holds each text shown, in order: title, message, then the buttons. An empty
        // list means the tab must close without asking.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("button");
        QTest::addColumn<QStringList>("dialog");
        QTest::addColumn<bool>("closed");
        const QStringList remote{"Close remote session “r”?",
                                 "The agent runs on box inside tmux. Stop it there, or only close this tab and leave "
                                 "it running (it cannot be reattached from a closed tab).",
                                 "Stop on Host & Close", "Cancel", "Close, Keep Running"};
        QTest::newRow("remote: Stop on Host & Close") << "remote" << 0 << remote << true;
        QTest::newRow("remote: Cancel") << "remote" << 1 << remote << false;
        QTest::newRow("remote: Close, Keep Running") << "remote" << 2 << remote << true;
        QTest::newRow("local without a guard: no dialog") << "local" << 0 << QStringList() << true;
        const QStringList guard{"Close the duty watcher?", "It watches the crowns.", "Close Anyway", "Cancel"};
        QTest::newRow("local with a guard: Close Anyway") << "guarded" << 0 << guard << true;
        QTest::newRow("local with a guard: Cancel") << "guarded" << 1 << guard << false;
        // The session has a host binding but the manager gets no host link, so there is no host to
        // ask and the tab closes like a local one.
        QTest::newRow("host-bound whose link is gone: local") << "orphan" << 0 << QStringList() << true;
        const QStringList host{"End “r” on hub?",
                               "It runs on hub. Ending it stops the agent there. Hide keeps it running (find it "
                               "again in the sidebar or the hidden chip).",
                               "End on Host", "Cancel", "Hide Tab"};
        // The host is unreachable: the tab stays and the failure comes as a sheet.
        QTest::newRow("host: End on Host, host unreachable")
            << "host" << 0 << (host + QStringList{"Could not end it on hub", "not connected to the host"}) << false;
        QTest::newRow("host: Cancel") << "host" << 1 << host << false;
        QTest::newRow("host: Hide Tab") << "host" << 2 << host << false;
        // The guard's message goes in front of the host's, with a blank line between them. Title
        // and buttons stay those of the host dialog, so the user sees one dialog and not two in a
        // row.
        QStringList guardedHost = host;
        guardedHost[1] = QStringLiteral("It watches the crowns.\n\n") + host[1];
        QTest::newRow("host duty with a guard: Cancel") << "guarded host" << 1 << guardedHost << false;
    }
    void closeByKind()
    {
        QFETCH(QString, kind);
        QFETCH(int, button);
        QFETCH(QStringList, dialog);
        QFETCH(bool, closed);
        ScriptedDialogPresenter presenter;
        presenter.buttons = {button};
        // Warns for the duty role and returns an empty optional for the others, which lets them
        // close without a guard dialog.
        SessionCloseGuard::setSource([](const Session &closing, const QList<Session *> &) {
            if (closing.role() != SessionRole::duty)
                return std::optional<SessionCloseGuard::Warning>();
            return std::optional<SessionCloseGuard::Warning>(
                {QStringLiteral("Close the duty watcher?"), QStringLiteral("It watches the crowns."),
                 QStringLiteral("Close Anyway")});
        });
        QList<QStringList> notices;
        NotificationManager::setOwnerNoticeSink([&notices](const QString &title, const QString &body, const QString &) {
            notices << QStringList{title, body};
        });
        // The sink writes to a local list, so it must be gone before that list is. A failed check
        // returns early from the test; the guard still runs then, and before the list is
        // destroyed, as it was declared after it.
        auto noSink = qScopeGuard([] { NotificationManager::setOwnerNoticeSink({}); });
        QRVNWindowController window;
        SessionManager *manager = window.sessionManager();
        HostClient client; // this build's client: every request fails as not connected
        HostProjectLink link;
        link.setClient(&client);
        link.setHostName(QStringLiteral("hub"));
        addTab(*manager, QStringLiteral("keep"));
        // "guarded" and "guarded host" both get the duty role, which is what the guard source
        // looks at. The suffix test below likewise catches both "host" and "guarded host".
        Session *session = addTab(*manager, QStringLiteral("r"), QStringLiteral("shell"),
                                  kind.startsWith(QLatin1String("guarded")) ? SessionRole::duty : SessionRole::plain);
        if (kind == QLatin1String("remote"))
            session->setRemote(remoteSpec(QStringLiteral("box")));
        if (kind == QLatin1String("orphan"))
            session->setHostBinding(HostSessionBinding{});
        if (kind.endsWith(QLatin1String("host"))) {
            session->setHostBinding(HostSessionBinding{});
            manager->setHostLink(&link);
        }
        // Taken before the click, since the session may be deleted by it. The id can still be
        // looked up afterwards, where the pointer could dangle.
        const QUuid id = session->id();
        window.terminalPane()->tabViews().last()->closeButton()->click();
        // Reset straight after the click and ahead of the checks, so a failing check cannot leave
        // the guard in place for later tests.
        SessionCloseGuard::setSource({});
        // The refusal comes back after the click has returned. The wait ends when the two texts of
        // the failure sheet have followed the five of the dialog.
        if (kind.endsWith(QLatin1String("host")) && button == 0)
            QTRY_COMPARE(presenter.shown.size(), dialog.size());
        QCOMPARE(presenter.shown, dialog);
        QCOMPARE(manager->sessionWithId(id) == nullptr, closed);
        QCOMPARE(manager->sessions().size(), closed ? 1 : 2);
        // Using the pointer is fine here because the rows of these kinds all expect the tab to
        // stay. Just "Hide Tab", button 2, marks the session dismissed.
        if (kind.endsWith(QLatin1String("host")))
            QCOMPARE(session->isDismissed(), button == 2);
        if (kind == QLatin1String("remote") && button == 0) {
            // "box" is no saved host, so the stop cannot run: the tab is gone, and the owner
            // hears where the agent may still be running.
            QTRY_COMPARE(notices.size(), 1);
            QCOMPARE(notices[0][0], QStringLiteral("Could not stop the agent on box"));
            QVERIFY2(notices[0][1].startsWith(QStringLiteral("The tmux session “qrvn-1” on box may still be running.")),
                     qPrintable(notices[0][1]));
        } else {
            // Gives a late notice time to arrive, so that an empty list means none was sent and
            // not that the check ran too early.
            QTest::qWait(50);
            QVERIFY(notices.isEmpty());
        }
        // The link is a local declared after the window and is destroyed before it, so the manager
        // has to drop its pointer first.
        manager->setHostLink(nullptr);
    }

    // Ended on the host from another desktop a moment earlier, the session is gone there
    // as the owner asked: no "Could not end it" follows. Another refusal still says so.
    void endOnHostOfASessionEndedThere_data()
    {
        QTest::addColumn<QString>("hostText");
        QTest::addColumn<bool>("told");
        // Both rows fail with the same error kind. Just the text from the host differs, so the
        // text is what decides whether the owner is told.
        QTest::newRow("ended there already") << "no such session: r" << false;
        QTest::newRow("another refusal") << "the session could not be stopped" << true;
    }
    void endOnHostOfASessionEndedThere()
    {
        QFETCH(QString, hostText);
        QFETCH(bool, told);
        ScriptedDialogPresenter presenter;
        // Button 0 is "End on Host", the answer that sends the request.
        presenter.buttons = {0};
        QRVNWindowController window;
        SessionManager *manager = window.sessionManager();
        ScriptedHostClient client;
        client.replies.push_back(ScriptedHostClient::failed(HostClient::RequestError::Kind::host, hostText));
        HostProjectLink link;
        link.setClient(&client);
        link.setHostName(QStringLiteral("hub"));
        addTab(*manager, QStringLiteral("keep"));
        Session *session = addTab(*manager, QStringLiteral("r"), QStringLiteral("shell"));
        session->setHostBinding(HostSessionBinding{});
        manager->setHostLink(&link);
        // Runs even when a check below returns early, and before the link and the client are
        // destroyed, so the manager is not left with a pointer to a dead link.
        auto unlink = qScopeGuard([manager] { manager->setHostLink(nullptr); });
        window.terminalPane()->tabViews().last()->closeButton()->click();
        QTRY_COMPARE(client.methods(), QStringList{QStringLiteral("session.close")});
        // The answer comes on a later turn of the loop, before this one.
        bool answered = false;
        QTimer::singleShot(0, this, [&answered] { answered = true; });
        QTRY_VERIFY(answered);
        // The dialog accounts for five texts: title, message and three buttons. A failure sheet
        // adds its title and message to make seven, which puts its title at index 5.
        QCOMPARE(presenter.shown.size(), told ? 7 : 5);
        if (told)
            QCOMPARE(presenter.shown.at(5), QStringLiteral("Could not end it on hub"));
    }
};

QRVN_TEST(TabStripTest)
} // namespace TestFile_TabStripTest

#include "TabStripTest.moc"
