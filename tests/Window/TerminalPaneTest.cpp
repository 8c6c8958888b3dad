/*
 * Checks which single widget the terminal pane shows for the active content, who gets the keyboard
 * focus, and what closing and zooming do to the tabs. The tests build real window controllers, add
 * sessions through their managers and read the pane's container, toggle and cached views; a fake
 * chat view and scripted dialog answers stand in for the parts a user would drive. Notifications
 * are the path from a change to a rebuild of the pane, so several tests post them by hand. Chat
 * setting and font size live in user defaults shared by all windows, and are put back after every
 * row.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "AppSettings.h"
#include "CrownChatView.h"
#include "HeadlessTab.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNFileEditor.h"
#include "QRVNProjectQuickStart.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/QRVNRemoteProjectEmptyView.h"
#include "Session.h"
#include "ScriptedDialogPresenter.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

namespace TestFile_TerminalPaneTest {
namespace {
// A chat view with a composer of its own, so focus can be told apart from the view.
class FakeChat : public CrownChatView
{
public:
    explicit FakeChat(Session *session)
        : CrownChatView(session, {})
        , m_input(new QLineEdit(this))
    {
    }
    // The test expects the focus on this child, not on the chat view itself.
    QWidget *input() const override { return m_input; }

private:
    QLineEdit *m_input;
};

// A remote session gets its spec inside the callback, so it is already remote when addHeadlessTab
// returns. The agent name decides the provider and the role decides whether the tab is a crown.
Session *addTab(SessionManager &manager, const QString &agent, SessionRole role, bool remote = false)
{
    return addHeadlessTab(manager, QStringLiteral("tab"), agent, role, true, [&](Session &session) {
        if (remote)
            session.setRemote(RemoteSessionSpec{QUuid::createUuid(), QStringLiteral("box"), QStringLiteral("/w"),
                                                agent, agent, QStringLiteral("qrvn-1")});
    });
}

// Lists the container's direct children that are not hidden, in child order. isHidden() reads the
// widget's own state, while isVisible() would also need the window on screen, and
// notificationFilter never calls show() on its windows.
QList<QWidget *> shown(const QRVNTerminalPane &pane)
{
    QList<QWidget *> list;
    for (QWidget *child : pane.terminalContainer()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!child->isHidden())
            list << child;
    }
    return list;
}

// The path is returned whether or not the file could be opened.
QString makeFile(const QString &name)
{
    const QString path = TestHome::makeDir(QStringLiteral("pane-files")) + QLatin1Char('/') + name;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("hello\n");
    return path;
}
}

class TerminalPaneTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls this before each data row too, so the key is set before the body builds its
    // first window controller.
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }
    void cleanup()
    {
        // This runs after a failed row as well, where a failed check has left the body early, so
        // neither setting leaks into the next row.
        AppSettings::setCrownChatEnabled(false);
        UserDefaults::standard().remove(QStringLiteral("QRVNTerminalFontSize"));
    }

    // What the container shows for each kind of active content, where the focus goes and
    // what the bookkeeping says.
    void content_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("chatSetting");
        QTest::addColumn<QString>("visible");   // terminal, chat, editor, quick start, remote empty
        QTest::addColumn<QString>("focus");     // terminal, chat input, editor, none
        QTest::addColumn<bool>("toggleShown");
        QTest::addColumn<QString>("toggleTitle");
        QTest::newRow("plain session") << "plain" << false << "terminal" << "terminal" << false << "";
        QTest::newRow("file selected") << "file" << false << "editor" << "editor" << false << "";
        QTest::newRow("crown, chat on") << "crown" << true << "chat" << "chat input" << true << "Terminal";
        QTest::newRow("crown, chat off") << "crown" << false << "terminal" << "terminal" << true << "Chat";
        // The toggle's title follows the setting, not the widget on show: with chat on it reads
        // "Terminal" although the terminal is already visible.
        QTest::newRow("remote crown, chat on: no chat view")
            << "remote crown" << true << "terminal" << "terminal" << true << "Terminal";
        QTest::newRow("codex crown: no chat feed") << "codex crown" << true << "terminal" << "terminal" << false << "";
        QTest::newRow("empty local") << "empty local" << false << "quick start" << "none" << false << "";
        QTest::newRow("empty remote") << "empty remote" << false << "remote empty" << "none" << false << "";
    }
    void content()
    {
        QFETCH(QString, kind);
        QFETCH(bool, chatSetting);
        QFETCH(QString, visible);
        QFETCH(QString, focus);
        QFETCH(bool, toggleShown);
        QFETCH(QString, toggleTitle);
        AppSettings::setCrownChatEnabled(chatSetting);
        QRVNWindowController controller;
        QRVNTerminalPane *pane = controller.terminalPane();
        // The factory has to be in place before a tab is added: the chat view of a local crown is
        // already cached by the time addTab returns.
        pane->setChatViewFactory([](Session *session) { return new FakeChat(session); });
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(TestHome::path());
        controller.window()->show();
        // QApplication::focusWidget() reports a widget only while a window of the application is
        // active, so the focus checks below depend on this.
        QVERIFY(QTest::qWaitForWindowActive(controller.window()));

        // Stays null for both empty kinds; "empty local" matches no branch and leaves the manager
        // with just its project folder.
        Session *session = nullptr;
        if (kind == QLatin1String("plain") || kind == QLatin1String("file"))
            session = addTab(*manager, QStringLiteral("claude"), SessionRole::plain);
        else if (kind == QLatin1String("crown"))
            session = addTab(*manager, QStringLiteral("claude"), SessionRole::orchestrator);
        else if (kind == QLatin1String("remote crown"))
            session = addTab(*manager, QStringLiteral("claude"), SessionRole::orchestrator, true);
        else if (kind == QLatin1String("codex crown"))
            session = addTab(*manager, QStringLiteral("codex"), SessionRole::orchestrator);
        else if (kind == QLatin1String("empty remote"))
            manager->setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
        QRVNFileEditor *editor = nullptr;
        if (kind == QLatin1String("file")) {
            const QString path = makeFile(QStringLiteral("a.txt"));
            editor = new QRVNFileEditor(path);
            pane->addFileEditor(path, editor);
            pane->setSelectedFile(path);
        }
        // Selecting a file does not rebuild the container by itself, as the "another window's
        // manager" row of notificationFilter shows. The post does, and before it returns, so the
        // checks below need no waiting.
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, manager);

        QWidget *terminal = session ? pane->terminalWidget(session->id()) : nullptr;
        CrownChatView *chat = session ? pane->cachedChatView(session->id()) : nullptr;
        QWidget *expected = nullptr;
        if (visible == QLatin1String("terminal"))
            expected = terminal;
        else if (visible == QLatin1String("chat"))
            expected = chat;
        else if (visible == QLatin1String("editor"))
            expected = editor;
        else if (visible == QLatin1String("quick start"))
            expected = pane->quickStart();
        else
            expected = pane->remoteEmpty();
        // Stops the row here if the wanted view was not built, before its geometry is read through
        // a null pointer.
        QVERIFY(expected);
        // A list of one, so a second widget left showing fails as well as a wrong one.
        QCOMPARE(shown(*pane), QList<QWidget *>{expected});
        // The terminal keeps a margin of 10 pixels on each side and the others fill the container:
        // in one of 800 by 600 the terminal stands at (10, 10) and measures 780 by 580.
        if (visible == QLatin1String("terminal"))
            QCOMPARE(terminal->geometry(), pane->terminalContainer()->rect().adjusted(10, 10, -10, -10));
        else
            QCOMPARE(expected->geometry(), pane->terminalContainer()->rect());
        // Qt paints later siblings over earlier ones, so the index among the children is the
        // stacking order.
        if (chat) // always above its terminal, whichever of the two is hidden
            QVERIFY(pane->terminalContainer()->children().indexOf(chat)
                    > pane->terminalContainer()->children().indexOf(terminal));
        // The chat view must not exist at all here; being hidden would not be enough.
        if (kind == QLatin1String("remote crown"))
            QVERIFY(!chat);

        QWidget *expectedFocus = nullptr;
        if (focus == QLatin1String("terminal"))
            expectedFocus = terminal;
        else if (focus == QLatin1String("chat input"))
            expectedFocus = chat->input();
        else if (focus == QLatin1String("editor"))
            expectedFocus = editor->textView();
        // Polled, because focus can arrive after the rebuild. The rows with "none" check nothing
        // about the focus.
        if (expectedFocus)
            QTRY_COMPARE(QApplication::focusWidget(), expectedFocus);

        QCOMPARE(!pane->chatToggle()->isHidden(), toggleShown);
        if (toggleShown) {
            QCOMPARE(pane->chatToggle()->text(), toggleTitle);
            // The width is fitted to the text: a title 40 pixels wide gives a button of 54. A
            // hidden toggle is held to a maximum width of 0 instead.
            QCOMPARE(pane->chatToggle()->width(),
                     pane->chatToggle()->fontMetrics().horizontalAdvance(toggleTitle) + 14);
        } else {
            QCOMPARE(pane->chatToggle()->maximumWidth(), 0);
        }
        const bool sessionShown = visible == QLatin1String("terminal") || visible == QLatin1String("chat");
        QCOMPARE(pane->installedSessionID().has_value(), sessionShown);
        // Three answers are told apart: true for a chat, false for a terminal, and no value when
        // the container shows no session.
        QCOMPARE(pane->installedChatMode(), sessionShown ? std::optional<bool>(visible == QLatin1String("chat"))
                                                         : std::nullopt);
        if (visible == QLatin1String("quick start"))
            QCOMPARE(pane->quickStart()->projectDir(), manager->projectDir());
        // The project's id is freshly made for this row, so only the end of the text, the path,
        // can be known in advance.
        if (visible == QLatin1String("remote empty"))
            QVERIFY2(pane->remoteEmpty()->detail()->text().endsWith(QStringLiteral(":/srv/app")), qPrintable(pane->remoteEmpty()->detail()->text()));
    }

    // A rebuild that finds the same session in the same mode leaves the focus where the
    // owner put it; switching to another session and back takes it again.
    void sameSessionAgainMovesNoFocus()
    {
        AppSettings::setCrownChatEnabled(true);
        QRVNWindowController controller;
        QRVNTerminalPane *pane = controller.terminalPane();
        pane->setChatViewFactory([](Session *session) { return new FakeChat(session); });
        // A child of the window but not of the pane's container, so it can hold the focus without
        // being part of what a rebuild shows.
        auto *elsewhere = new QLineEdit(controller.window());
        controller.window()->show();
        QVERIFY(QTest::qWaitForWindowActive(controller.window()));
        SessionManager *manager = controller.sessionManager();
        Session *crown = addTab(*manager, QStringLiteral("claude"), SessionRole::orchestrator);
        QWidget *composer = pane->cachedChatView(crown->id())->input();
        QTRY_COMPARE(QApplication::focusWidget(), composer);

        elsewhere->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), elsewhere);
        crown->setState(SessionState::thinking);
        // The state is set before the post, so whoever handles the notification reads the new one.
        crown->postChange(Session::sessionStateDidChange);
        QCOMPARE(QApplication::focusWidget(), elsewhere);

        // Adding a tab also selects it, which is why the focus moves to its terminal without a
        // switchTo(). The crown was added first and so is index 0 below.
        Session *plain = addTab(*manager, QStringLiteral("shell"), SessionRole::plain);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(pane->terminalWidget(plain->id())));
        manager->switchTo(0);
        QTRY_COMPARE(QApplication::focusWidget(), composer);
        QCOMPARE(pane->cachedChatView(crown->id())->input(), composer); // the same view, cached

        // Toggling the setting switches the shown crown between chat and terminal.
        pane->chatToggle()->click();
        // The click writes the application setting itself, not a state of this pane alone.
        QCOMPARE(AppSettings::crownChatEnabled(), false);
        QCOMPARE(shown(*pane), QList<QWidget *>{pane->terminalWidget(crown->id())});
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(pane->terminalWidget(crown->id())));

        // A closed session's views go with it.
        QPointer<AgentTerminalWidget> plainTerminal = pane->terminalWidget(plain->id());
        // The plain tab was added second, so it is index 1. The QPointer turns null once the
        // widget is destroyed, which may take a turn of the event loop.
        manager->closeSession(1);
        QTRY_VERIFY(!plainTerminal);
        QVERIFY(!pane->terminalWidget(plain->id()));
    }

    // Posts of another window's manager are ignored; posts without an object, or with an
    // object that is no manager, are taken.
    void notificationFilter_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<bool>("rebuilds");
        QTest::newRow("another window's manager") << "other" << false;
        QTest::newRow("the window's own manager") << "own" << true;
        QTest::newRow("no object") << "none" << true;
        QTest::newRow("an object that is no manager") << "stranger" << true;
    }
    void notificationFilter()
    {
        QFETCH(QString, object);
        QFETCH(bool, rebuilds);
        QRVNWindowController mine;
        QRVNWindowController other;
        QRVNTerminalPane *pane = mine.terminalPane();
        Session *session = addTab(*mine.sessionManager(), QStringLiteral("shell"), SessionRole::plain);
        // The starting point: the session's terminal is installed, so a post that is ignored must
        // leave exactly this in place.
        QCOMPARE(pane->installedSessionID(), session->id());
        // What a rebuild would now show instead.
        const QString path = makeFile(QStringLiteral("b.txt"));
        auto *editor = new QRVNFileEditor(path);
        pane->addFileEditor(path, editor);
        pane->setSelectedFile(path);
        QObject stranger;
        // The branches have different pointer types, so each is cast to the plain address that
        // post() takes.
        const void *sent = object == QLatin1String("other") ? static_cast<const void *>(other.sessionManager())
                           : object == QLatin1String("own") ? static_cast<const void *>(mine.sessionManager())
                           : object == QLatin1String("stranger") ? static_cast<const void *>(&stranger)
                                                                  : nullptr;
        NotificationCenter::defaultCenter().post(Session::sessionStateDidChange, sent);
        QCOMPARE(shown(*pane), QList<QWidget *>{rebuilds ? static_cast<QWidget *>(editor)
                                                         : static_cast<QWidget *>(pane->terminalWidget(session->id()))});
        // A rebuild shows the file and so leaves no session installed; without one the session's
        // id is still there.
        QCOMPARE(pane->installedSessionID().has_value(), !rebuilds);
    }

    // Zoom is per window: it steps from the stored size within 8...40 and restyles every
    // terminal of the window, none of another; the stored size never changes.
    // Closing a tab whose agent runs names it and asks first; a tab whose agent has
    // ended (also while the login shell that follows it runs on), and a shell tab,
    // close at once.
    void closingALiveAgentAsks_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("exited");
        // The index of the scripted answer among the alert's buttons: 0 is Close, 1 is Cancel.
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("closed");
        QTest::newRow("live agent, Close") << "claude" << true << false << 0 << true << true;
        QTest::newRow("live agent, Cancel") << "codex" << true << false << 1 << true << false;
        QTest::newRow("ended agent") << "claude" << false << false << 0 << false << true;
        // Cancel is scripted although no question is expected. The process runs as in the first
        // row, and only the exited state differs, so it is the state that decides.
        QTest::newRow("ended agent, its shell runs on") << "claude" << true << true << 1 << false << true;
        QTest::newRow("shell tab") << "shell" << true << false << 0 << false << true;
    }
    void closingALiveAgentAsks()
    {
        QFETCH(QString, agent);
        QFETCH(bool, running);
        QFETCH(bool, exited);
        QFETCH(int, button);
        QFETCH(bool, asked);
        QFETCH(bool, closed);
        // Declared before the controller and so destroyed after it, which keeps the answers
        // available for the window's whole life.
        ScriptedDialogPresenter presenter;
        presenter.buttons = {button};
        QRVNWindowController controller;
        SessionManager &manager = *controller.sessionManager();
        Session *session = nullptr;
        // The shell row builds its session by hand to give it a ShellProvider, and sets its view
        // and manager before registering it.
        if (agent == QLatin1String("shell")) {
            session = new Session(QStringLiteral("Sadko"), std::nullopt, std::make_shared<ShellProvider>());
            session->setTerminalView(std::make_unique<AgentTerminalView>());
            session->setManager(&manager);
            manager.registerSession(session, true, false);
        } else {
            session = addHeadlessTab(manager, QStringLiteral("Sadko"), agent);
        }
        // An empty result means that the process started. Ten minutes of sleep outlast the test,
        // so the process cannot end by itself before the close.
        if (running)
            QVERIFY(!session->terminalView()->startProcess(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, {},
                                                          TestHome::path()));
        if (exited)
            session->setState(SessionState::exited); // as the agent's exit report sets it
        // Taken before the close, since the session may be gone afterwards; the lookup by id then
        // tells without touching the old pointer.
        const QUuid id = session->id();
        controller.terminalPane()->closeActiveTab();
        QCOMPARE(presenter.alerts.size(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(presenter.alerts.first().message, QStringLiteral("Close “Sadko”?"));
            QCOMPARE(presenter.alerts.first().informativeText, QStringLiteral("“Sadko” is still running and will end."));
            QCOMPARE(presenter.alerts.first().buttons, (QStringList{QStringLiteral("Close"), QStringLiteral("Cancel")}));
        }
        QTRY_COMPARE(manager.sessionWithId(id) == nullptr, closed);
        // In the Cancel row the tab lives on, and its sleep has to be ended here.
        if (!closed)
            session->terminalView()->terminateProcess();
    }

    void fontZoom_data()
    {
        QTest::addColumn<double>("stored");
        QTest::addColumn<QList<double>>("steps");
        QTest::addColumn<QList<int>>("sizes");
        // From 38 the steps give 39, 40, 40 and 39. The step lost at the upper limit is not
        // remembered, or the last size would be 40.
        QTest::newRow("38: +1, +1, +1, -1") << 38.0 << QList<double>{1, 1, 1, -1} << QList<int>{39, 40, 40, 39};
        QTest::newRow("none: base 13") << 0.0 << QList<double>{1, -1, -1} << QList<int>{14, 13, 12};
        // The same at the lower limit: 9 goes to 8, stays at 8, and a step of 2 then gives 10, not
        // 9.
        QTest::newRow("9: down to 8 and no further") << 9.0 << QList<double>{-1, -1, 2} << QList<int>{8, 8, 10};
    }
    void fontZoom()
    {
        QFETCH(double, stored);
        QFETCH(QList<double>, steps);
        QFETCH(QList<int>, sizes);
        // For 0 the key is left unset, so the windows fall back to the base of 13. A stored size
        // has to be written before the windows are built.
        if (stored > 0)
            UserDefaults::standard().setValue(QStringLiteral("QRVNTerminalFontSize"), stored);
        QRVNWindowController window;
        QRVNWindowController other;
        SessionManager *manager = window.sessionManager();
        Session *first = addTab(*manager, QStringLiteral("shell"), SessionRole::plain);
        Session *second = addTab(*manager, QStringLiteral("shell"), SessionRole::plain);
        Session *elsewhere = addTab(*other.sessionManager(), QStringLiteral("shell"), SessionRole::plain);
        QRVNTerminalPane *pane = window.terminalPane();
        AgentTerminalWidget *a = pane->terminalWidget(first->id());
        AgentTerminalWidget *b = pane->terminalWidget(second->id());
        AgentTerminalWidget *c = other.terminalPane()->terminalWidget(elsewhere->id());
        QVERIFY(a && b && c);
        const int base = stored > 0 ? int(stored) : 13;
        QCOMPARE(a->terminalFont().pixelSize(), base);
        for (int i = 0; i < steps.size(); ++i) {
            // The second tab is the active one, yet the first must change with it.
            window.zoomActiveContent(steps.at(i));
            QCOMPARE(a->terminalFont().pixelSize(), sizes.at(i));
            QCOMPARE(b->terminalFont().pixelSize(), sizes.at(i));
            // The delta holds what was really applied: after three steps up from 38 it is 2, not
            // 3.
            QCOMPARE(manager->terminalFontDelta(), double(sizes.at(i) - base));
        }
        QCOMPARE(c->terminalFont().pixelSize(), base);
        QCOMPARE(other.sessionManager()->terminalFontDelta(), 0.0);
        // With nothing stored there must still be no value, so zooming may not even create the
        // key.
        QCOMPARE(UserDefaults::standard().doubleValue(QStringLiteral("QRVNTerminalFontSize")),
                 stored > 0 ? std::optional<double>(stored) : std::nullopt);
        // A terminal first shown after the zoom starts at the window's size.
        Session *later = addTab(*manager, QStringLiteral("shell"), SessionRole::plain);
        QCOMPARE(pane->terminalWidget(later->id())->terminalFont().pixelSize(), sizes.last());
        // Resetting drops the delta and returns to the base, in the first row from 39 to 38.
        window.resetActiveContentZoom();
        QCOMPARE(a->terminalFont().pixelSize(), base);
    }
};

QRVN_TEST(TerminalPaneTest)
} // namespace TestFile_TerminalPaneTest

#include "TerminalPaneTest.moc"
