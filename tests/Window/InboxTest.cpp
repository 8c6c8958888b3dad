/*
 * Checks the list of sessions waiting for the owner, from the choice of entries to the popup and
 * its badge in the status bar. Fake agents print known text into real terminals in one or two
 * windows; the tests then force session states and compare what QRVNInbox collects, titles and
 * shows. The static functions work straight on a list of windows, while the inbox widget asks its
 * window source at each reload. A test waits for the agent's text before it sets a state by hand,
 * and posts sessionsDidChange itself where the status bar has to follow.
 */
#include "Agent/Terminal/AgentTerminalView.h"
#include "ClickableRow.h"
#include "FakeAgentProvider.h"
#include "Platform/UserDefaults.h"
#include "AppSettings.h"
#include "Platform/NotificationCenter.h"
#include "QRVNAppDelegate.h"
#include "QRVNInbox.h"
#include "QRVNStatusBar.h"
#include "Theme.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "ScreenAgentWindow.h"
#include "Remote/RemoteSessionSpec.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WindowText.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QScopeGuard>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace TestFile_InboxTest {

namespace {
using InboxWindow = ScreenAgentWindow;

// The titles are built when this is called, from the sessions as they are then, so roles and names
// have to be set before.
QStringList titles(const QList<QRVNInbox::Entry> &entries)
{
    QStringList list;
    for (const QRVNInbox::Entry &e : entries)
        list << QRVNInbox::titleText(e);
    return list;
}

QString labelText(ClickableRow *row, const char *name)
{
    auto *label = row->findChild<QLabel *>(QLatin1String(name));
    return label ? label->property("fullText").toString() : QStringLiteral("<none>");
}
}

class InboxTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // Rows give a whole text and the one line expected from it, stripped of spaces and tabs at
    // both ends but not inside.
    void lastNonBlankLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("only blanks and breaks") << "  \n\t\n\n   " << "";
        QTest::newRow("trailing blank lines") << "one\ntwo\n\n\n" << "two";
        // The last line holds only spaces and is passed over; the one before it loses its leading
        // spaces and its trailing spaces and tab, leaving "two".
        QTest::newRow("spaces around the text") << "one\n   two  \t\n     \n" << "two";
        QTest::newRow("inner spaces kept") << "a  b   c" << "a  b   c";
        // Split at the line feeds, the text is "one", a lone carriage return and an empty line.
        // The carriage return counts as text, so a general whitespace trim would wrongly give
        // "one" here.
        QTest::newRow("carriage return is not a blank") << "one\n\r\n" << "\r";
    }
    void lastNonBlankLine()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QCOMPARE(QRVNInbox::lastNonBlankLine(text), line);
    }

    // An agent's screen ends with its input box and hints: the row shows its last message
    // instead (real Claude Code screens among the rows).
    void previewLine_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("line");
        // A fixture that cannot be read gives an empty screen, which previewLine() rejects before
        // comparing, so a missing file is reported as such and not as a wrong preview.
        auto fixture = [](const char *name) {
            QFile file(QStringLiteral(QRVN_TEST_FIXTURES "/claude-screens/") + QLatin1String(name));
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QTest::newRow("Claude's reply above its box") << fixture("reply.txt") << "Scripted reply 7f3a";
        // No line above the box starts with a message bullet, so the nearest text above it is
        // taken: the blank line and the rule are skipped and "* Sprouting…" remains, leading star
        // included. The hint below the box must not win, though it is the last line with text.
        QTest::newRow("no message yet: the line above the box")
            << QStringLiteral("❯ hello\n* Sprouting…\n\n──────────\n❯ \n──────────\n  ⏵⏵ auto mode on (shift+tab to cycle)\n")
            << "* Sprouting…";
        // Here the bullet marks a message, and it is cut off together with the space after it.
        QTest::newRow("Codex's bullet") << QStringLiteral("• Done: 3 files\n\n──────────\n› \n──────────\n  ⏎ send\n")
                                        << "Done: 3 files";
        // Without a rule there is no input box to look above, so the last line with text counts;
        // "$ " loses its trailing space.
        QTest::newRow("a shell's screen") << QStringLiteral("$ ls\na b\n$ \n") << "$";
        // The rule is the first line, so looking above it finds nothing and the choice falls back
        // to the last line with text.
        QTest::newRow("a rule with nothing above") << QStringLiteral("──────────\nafter\n") << "after";
    }
    void previewLine()
    {
        QFETCH(QString, screen);
        QFETCH(QString, line);
        QVERIFY(!screen.isEmpty());
        QCOMPARE(QRVNInbox::previewLine(screen), line);
    }

    // Which sessions wait for the owner: agents asking, needing attention or finished;
    // never a shell, and an auth stall only when the state itself is one of the three.
    void listedSessions_data()
    {
        // "listed" and "urgent" are separate answers: an agent that asks or has exited is listed
        // without being urgent, and among these rows only needsAttention on an agent is both. A
        // shell is neither, even in that state.
        QTest::addColumn<QString>("agentId");
        QTest::addColumn<SessionState>("state");
        QTest::addColumn<bool>("authStalled");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("urgent");
        QTest::newRow("asking") << "fake" << SessionState::userInput << false << true << false;
        QTest::newRow("needs attention") << "fake" << SessionState::needsAttention << false << true << true;
        QTest::newRow("exited") << "fake" << SessionState::exited << false << true << false;
        QTest::newRow("generating") << "fake" << SessionState::generating << false << false << false;
        QTest::newRow("thinking") << "fake" << SessionState::thinking << false << false << false;
        QTest::newRow("idle") << "fake" << SessionState::idle << false << false << false;
        QTest::newRow("shell asking") << "shell" << SessionState::userInput << false << false << false;
        QTest::newRow("shell needing attention") << "shell" << SessionState::needsAttention << false << false << false;
        // The stall mark adds nothing by itself: with an idle session the row stays out, and in
        // the next row it is needsAttention that lists it.
        QTest::newRow("auth stall while idle") << "fake" << SessionState::idle << true << false << false;
        QTest::newRow("auth stall needing attention") << "fake" << SessionState::needsAttention << true << true << true;
    }
    void listedSessions()
    {
        QFETCH(QString, agentId);
        QFETCH(SessionState, state);
        QFETCH(bool, authStalled);
        QFETCH(bool, listed);
        QFETCH(bool, urgent);
        InboxWindow w(QStringLiteral("inbox-listed"));
        // The agent's text is a printf format, so the doubled backslash leaves the line break for
        // the agent to print.
        Session *s = w.add(QStringLiteral("agent"), QStringLiteral("ready\\n"), agentId);
        if (agentId != QLatin1String("shell")) // a shell tab runs the login shell, not the agent
            QVERIFY(screenShows(s, QStringLiteral("ready")));
        // Set by hand only after the screen has shown its text, so that the agent's start is
        // behind it and the forced state is the one being read.
        s->setState(state);
        if (authStalled)
            s->setAuthStalledAt(QDateTime::currentDateTimeUtc());
        // The source below captures this list by reference, so it is declared before the inbox and
        // outlives it.
        const QList<QRVNWindowController *> windows{w.controller.get()};
        QCOMPARE(QRVNInbox::collectEntries(windows).size(), listed ? 1 : 0);
        QCOMPARE(QRVNInbox::hasUrgent(windows), urgent);

        QRVNInbox inbox;
        inbox.setWindowSource([&] { return windows; });
        inbox.reload();
        QCOMPARE(inbox.rows().size(), listed ? 1 : 0);
        // The inbox itself is never shown here, so isVisible() would be false for its children in
        // either case; isHidden() tells whether the label was hidden on purpose.
        QCOMPARE(inbox.emptyLabel()->isHidden(), listed);
        QCOMPARE(inbox.emptyLabel()->text(), QStringLiteral("Nothing waiting"));
    }

    void noWindowMeansNothingWaiting()
    {
        QRVNInbox inbox;
        // An empty list of windows is valid input: the reload makes no rows and brings up the
        // empty label, and hasUrgent() answers false.
        inbox.setWindowSource([] { return QList<QRVNWindowController *>(); });
        inbox.reload();
        QVERIFY(inbox.rows().isEmpty());
        QVERIFY(!inbox.emptyLabel()->isHidden());
        QVERIFY(!QRVNInbox::hasUrgent({}));
    }

    // Window by window in the given order, each window's tabs in order; titles carry the
    // crown's and the duty watcher's names, shortened long names and the project.
    void entriesAcrossWindowsInOrder()
    {
        // Made in the order alpha, beta, but passed to collectEntries() the other way round below.
        InboxWindow first(QStringLiteral("alpha"));
        InboxWindow second(QStringLiteral("beta"));
        Session *a1 = first.add(QStringLiteral("a-working"), QStringLiteral("busy\\n"));
        // This name has 23 characters and is shortened, while the one with 22 further down is kept
        // whole. The shortened form has 22 again: the first 11, an ellipsis and the last 10.
        Session *a2 = first.add(QStringLiteral("twenty-three-characters"), QStringLiteral("x\\n"));
        Session *b1 = second.add(QStringLiteral("the-crown-name"), QStringLiteral("x\\n"));
        Session *b2 = second.add(QStringLiteral("twenty-two-characters!"), QStringLiteral("x\\n"));
        Session *b3 = second.add(QStringLiteral("watcher"), QStringLiteral("x\\n"));
        for (Session *s : {a1, a2, b1, b2, b3})
            QVERIFY(screenShows(s, s == a1 ? QStringLiteral("busy") : QStringLiteral("x")));
        // The working tab yields no entry but keeps its place in the window, which is what the
        // index check on the tab after it relies on.
        a1->setState(SessionState::generating);
        a2->setState(SessionState::exited);
        b1->setRole(SessionRole::orchestrator);
        b1->setState(SessionState::userInput);
        b2->setState(SessionState::needsAttention);
        b3->setRole(SessionRole::duty);
        b3->setState(SessionState::userInput);

        // The order of the windows list rules, not the order the windows were made in.
        const QList<QRVNInbox::Entry> entries = QRVNInbox::collectEntries({second.controller.get(), first.controller.get()});
        QCOMPARE(entries.size(), 4);
        QCOMPARE(entries.at(0).session.data(), b1);
        // The index is the tab's position in its own window, not in the list of entries: the
        // fourth entry has index 1, because the working tab stands before it.
        QCOMPARE(entries.at(0).index, 0);
        QCOMPARE(entries.at(1).session.data(), b2);
        QCOMPARE(entries.at(2).session.data(), b3);
        QCOMPARE(entries.at(2).index, 2);
        QCOMPARE(entries.at(3).session.data(), a2);
        QCOMPARE(entries.at(3).index, 1);
        QCOMPARE(entries.at(3).wc.data(), first.controller.get());

        const QStringList got = titles(entries);
        // Only the end of a role's title is compared, so whatever precedes the word is left open.
        // The role's word replaces the session's own name, as the next check shows.
        QVERIFY2(got.at(0).endsWith(second.named(QStringLiteral("Orchestrator \u00B7 <p>"))), qPrintable(got.at(0)));
        QVERIFY(!got.at(0).contains(QStringLiteral("the-crown-name")));
        QCOMPARE(got.at(1), second.named(QStringLiteral("twenty-two-characters! \u00B7 <p>")));
        QVERIFY2(got.at(2).endsWith(second.named(QStringLiteral("Duty \u00B7 <p>"))), qPrintable(got.at(2)));
        QCOMPARE(got.at(3), first.named(QStringLiteral("twenty-thre\u2026characters \u00B7 <p>")));
    }

    // The detail line is the screen's last line with text; a screen without one shows
    // the status text and the project instead, in the state's colour.
    void detailLine_data()
    {
        QTest::addColumn<QString>("project"); // empty: the window has no project folder
        QTest::addColumn<QString>("screen");  // printf format
        QTest::addColumn<QString>("marker");  // on the screen once printed
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("tooltip");
        // The tooltip holds the status and the project even where the detail line shows text from
        // the screen.
        QTest::newRow("last line") << "proj-d1" << "first line\\nlast line\\n" << "last line" << "last line"
                                   << "Input \u00B7 <p>";
        QTest::newRow("blank lines below") << "proj-d2" << "question?\\n\\n\\n\\n" << "question?" << "question?"
                                           << "Input \u00B7 <p>";
        // Two lines made only of spaces follow the answer; they count as blank, and the padding
        // around the answer itself is removed.
        QTest::newRow("lines of spaces below, text padded")
            << "proj-d3" << "   padded answer   \\n        \\n   \\n" << "padded" << "padded answer"
            << "Input \u00B7 <p>";
        // The escape sequences clear the screen and send the cursor home, both before and after
        // the printed word. Text that was once on the screen must not come back as the detail, so
        // status and project stand in for it.
        QTest::newRow("blank screen") << "proj-d4" << "\\033[2J\\033[Hnow-cleared\\033[2J\\033[H   \\n" << ""
                                      << "Input \u00B7 <p>" << "Input \u00B7 <p>";
        // Without a project the separator goes too: just "Input", not "Input" with a dangling dot.
        QTest::newRow("blank screen, no project") << "" << "\\033[2J\\033[H" << "" << "Input" << "Input";
    }
    void detailLine()
    {
        QFETCH(QString, project);
        QFETCH(QString, screen);
        QFETCH(QString, marker);
        QFETCH(QString, detail);
        QFETCH(QString, tooltip);
        // An empty project column becomes no project at all, which is different from a project
        // with an empty name.
        InboxWindow w(project.isEmpty() ? std::nullopt : std::optional<QString>(project));
        Session *s = w.add(QStringLiteral("asker"), screen);
        if (marker.isEmpty())
            QTest::qWait(500); // nothing to wait for on a blank screen
        else
            QVERIFY(screenShows(s, marker));
        s->setState(SessionState::userInput);
        const QList<QRVNWindowController *> windows{w.controller.get()};
        QRVNInbox inbox;
        inbox.setWindowSource([&] { return windows; });
        inbox.reload();
        QCOMPARE(inbox.rows().size(), 1);
        ClickableRow *row = inbox.rows().first();
        QCOMPARE(labelText(row, "detail"), w.named(detail));
        // The entry's own tooltip text is compared first, then the widget's, which has passed
        // through plainToolTip() and can differ in form from the bare text.
        QCOMPARE(QRVNInbox::toolTipText(*row->inboxEntry), w.named(tooltip));
        QCOMPARE(row->toolTip(), WindowText::plainToolTip(w.named(tooltip)));
        QCOMPARE(labelText(row, "title"), w.named(project.isEmpty() ? QStringLiteral("asker")
                                                                    : QStringLiteral("asker \u00B7 <p>")));
        // The height is the same for each row of the table, whether the detail comes from the
        // screen or from the status.
        QCOMPARE(row->height(), 38);
    }

    // A finished local agent shows its exit status; a remote one the link's word.
    void exitedStatus()
    {
        InboxWindow w(QStringLiteral("proj-exit"));
        // The last argument is the agent's exit status. The state is not forced here: the test
        // waits until the process has really ended, so the code comes from the process too.
        Session *failed = w.add(QStringLiteral("failed"), QStringLiteral("bye\\n"), QStringLiteral("fake"),
                                QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(failed->state(), SessionState::exited, 30000);
        QList<QRVNInbox::Entry> entries = QRVNInbox::collectEntries({w.controller.get()});
        QCOMPARE(entries.size(), 1);
        QCOMPARE(QRVNInbox::statusText(entries.first()), QStringLiteral("Exited (1)"));
        QCOMPARE(QRVNInbox::toolTipText(entries.first()), w.named(QStringLiteral("Exited (1) \u00B7 <p>")));

        // The entry was collected before this change, yet its status text follows, because the
        // text is worked out from the session on each call.
        failed->setExitCode(std::nullopt);
        QCOMPARE(QRVNInbox::statusText(entries.first()), QStringLiteral("Exited"));

        const RemoteSessionSpec spec{QUuid::createUuid(), QStringLiteral("box"), QStringLiteral("/w"),
                                     QStringLiteral("claude"), QStringLiteral("claude"), QStringLiteral("quorvane-x")};
        Session *remote = w.manager()->createRemoteSession(spec, QStringLiteral("far"), false, false, std::nullopt);
        QVERIFY(remote);
        remote->setState(SessionState::exited);
        // The remote session gets the same exit code as the local one on purpose: the status must
        // still be "Ended" from the link and not "Exited (1)".
        remote->setExitCode(1);
        remote->setRemoteLink(RemoteLinkState::disconnected(RemoteExit{RemoteExit::Kind::agentEnded}));
        entries = QRVNInbox::collectEntries({w.controller.get()});
        QCOMPARE(entries.size(), 2);
        QCOMPARE(QRVNInbox::statusText(entries.at(1)), QStringLiteral("Ended"));
    }

    // A click brings the row's window forward on the row's session, found where it
    // stands at the click: closed tabs before it do not send the click elsewhere, and
    // a session closed since the list was built takes nobody's place.
    void clickShowsThatSession()
    {
        InboxWindow first(QStringLiteral("click-a"));
        InboxWindow second(QStringLiteral("click-b"));
        Session *a = first.add(QStringLiteral("a-asks"), QStringLiteral("a\\n"));
        Session *b0 = second.add(QStringLiteral("b-first"), QStringLiteral("b0\\n"));
        Session *b1 = second.add(QStringLiteral("b-second"), QStringLiteral("b1\\n"));
        Session *b2 = second.add(QStringLiteral("b-third"), QStringLiteral("b2\\n"));
        for (Session *s : {a, b0, b1, b2})
            QVERIFY(screenShows(s, s->name().left(1) == QLatin1String("a") ? QStringLiteral("a") : QStringLiteral("b")));
        // b1 is left out, so it gets no row: the three rows stand for a, b0 and b2, and the row's
        // position differs from the tab's.
        for (Session *s : {a, b0, b2})
            s->setState(SessionState::userInput);
        first.manager()->switchTo(0);
        // Starts the second window on b1, the tab without a row, so that a click on b2's row has
        // to change something.
        second.manager()->switchTo(1);

        const QList<QRVNWindowController *> windows{first.controller.get(), second.controller.get()};
        QRVNInbox inbox;
        inbox.setWindowSource([&] { return windows; });
        inbox.reload();
        QCOMPARE(inbox.rows().size(), 3);
        ClickableRow *rowA = inbox.rows().at(0);
        ClickableRow *rowB0 = inbox.rows().at(1);
        ClickableRow *rowB2 = inbox.rows().at(2);

        // Only the window of the clicked row may change its active tab; the first one stays on a.
        inbox.rowClicked(rowB2);
        QCOMPARE(second.manager()->activeSession(), b2);
        QCOMPARE(first.manager()->activeSession(), a);
        QVERIFY(second.controller->window()->isVisible());

        // The tab before it closes: the row still names b2, now at position 1.
        second.manager()->switchTo(1);
        // Closing b0 moves b1 to position 0 and b2 to 1. The inbox is not reloaded, so the row was
        // built when b2 stood at 2, a position that no longer exists.
        second.manager()->closeSession(0);
        QCOMPARE(second.manager()->sessions().indexOf(b2), 1);
        // Back to b1, so that the next click has to find b2 again instead of merely leaving it
        // active.
        second.manager()->switchTo(0);
        inbox.rowClicked(rowB2);
        QCOMPARE(second.manager()->activeSession(), b2);

        // b0 is gone: its row does nothing.
        second.manager()->switchTo(0);
        inbox.rowClicked(rowB0);
        QCOMPARE(second.manager()->activeSession(), b1);

        inbox.rowClicked(rowA);
        QCOMPARE(first.manager()->activeSession(), a);

        // A row without an entry does nothing.
        ClickableRow bare(&inbox, {});
        inbox.rowClicked(&bare);
        QCOMPARE(second.manager()->activeSession(), b1);
    }

    // The status bar's badge counts every window's waiting sessions: the count up to 9,
    // then "9+", red when one needs attention and accent otherwise; the button takes the
    // badge's colour while anything waits. It follows the sessions' change post.
    void statusBarBadge_data()
    {
        // Expected badges follow from the sum of both columns: 2 + 1 gives "3", 9 + 0 still gives
        // "9", and 8 + 2 gives "9+".
        QTest::addColumn<int>("asking");
        QTest::addColumn<int>("urgent");
        QTest::addColumn<QString>("badge"); // empty: hidden
        QTest::newRow("nothing waiting") << 0 << 0 << "";
        QTest::newRow("one asking") << 1 << 0 << "1";
        QTest::newRow("one needing attention among three") << 2 << 1 << "3";
        QTest::newRow("nine") << 9 << 0 << "9";
        QTest::newRow("ten") << 8 << 2 << "9+";
    }
    void statusBarBadge()
    {
        QFETCH(int, asking);
        QFETCH(int, urgent);
        QFETCH(QString, badge);
        InboxWindow first(QStringLiteral("badge-a"));
        InboxWindow second(QStringLiteral("badge-b"));
        Session *working = first.add(QStringLiteral("working"), QStringLiteral("w\\n"));
        QList<Session *> waiting;
        // Sessions alternate between the windows: with nine of them the first window gets five and
        // the second four, so a count over a single window could not reach the expected badge.
        for (int i = 0; i < asking + urgent; ++i)
            waiting << (i % 2 ? second : first).add(QStringLiteral("s%1").arg(i), QStringLiteral("w\\n"));
        QVERIFY(screenShows(working, QStringLiteral("w")));
        working->setState(SessionState::generating);

        QRVNStatusBar bar;
        const QList<QRVNWindowController *> windows{first.controller.get(), second.controller.get()};
        bar.inbox()->setWindowSource([&] { return windows; });
        // The first ones made become urgent, the rest ask. In the "ten" row, s0 and s1 need
        // attention, one in each window.
        for (int i = 0; i < waiting.size(); ++i)
            waiting.at(i)->setState(i < urgent ? SessionState::needsAttention : SessionState::userInput);
        // One post, naming only the second window's manager, must be enough to recount both
        // windows.
        NotificationCenter::defaultCenter().post(Session::sessionsDidChange, second.manager());

        // The button stays even when nothing waits; it is the badge alone that goes.
        QVERIFY(!bar.inboxButton()->isHidden());
        QCOMPARE(bar.inboxBadge()->isHidden(), badge.isEmpty());
        if (!badge.isEmpty())
            QCOMPARE(bar.inboxBadge()->text(), badge);
        // With nothing waiting the hidden badge still carries the accent colour, while the button
        // falls back to the plain text colour.
        const QColor colour = urgent ? Theme::red() : Theme::accent();
        // The style sheet is searched for the colour in its form with alpha, so the sheet has to
        // be written in that same form.
        QVERIFY2(bar.inboxBadge()->styleSheet().contains(colour.name(QColor::HexArgb)),
                 qPrintable(bar.inboxBadge()->styleSheet()));
        QCOMPARE(bar.inboxTint(), badge.isEmpty() ? Theme::text3() : colour);
    }

    // A window that closes takes its waiting sessions out of every other window's count
    // at once: the badge never counts sessions that the list no longer shows.
    void badgeForgetsAClosedWindow()
    {
        // Closing the last window would otherwise ask the application to quit in the middle of the
        // test run. The guard puts the old setting back even when a failed check returns early.
        const bool quitOnLast = QApplication::quitOnLastWindowClosed();
        QApplication::setQuitOnLastWindowClosed(false);
        const auto restore = qScopeGuard([quitOnLast] { QApplication::setQuitOnLastWindowClosed(quitOnLast); });
        QRVNAppDelegate delegate;
        // The windows come from the delegate itself this time, since the point is that its list of
        // windows shrinks and the remaining status bar hears of it.
        delegate.openProject(TestHome::makeDir(QStringLiteral("inbox-stays")));
        delegate.openProject(TestHome::makeDir(QStringLiteral("inbox-closes")));
        QTRY_COMPARE(delegate.windowControllers().size(), 2);
        QRVNWindowController *stays = delegate.windowControllers().at(0);
        QRVNWindowController *closes = delegate.windowControllers().at(1);
        // An agent that has ended waits for the owner and asks nothing when its window closes.
        Session *ended = addScreenAgent(closes->sessionManager(), QStringLiteral("ended"), QStringLiteral("bye\\n"),
                                        QStringLiteral("fake"), QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(ended->state(), SessionState::exited, 30000);
        QRVNStatusBar *bar = stays->statusBar();
        // The waiting session belongs to the other window, so a badge of 1 here shows that the bar
        // counts across windows.
        QTRY_VERIFY(bar->inboxBadge()->isVisible());
        QCOMPARE(bar->inboxBadge()->text(), QStringLiteral("1"));

        // Nothing is posted by the test: the close alone has to bring the other window's badge
        // down.
        closes->window()->close();
        QTRY_COMPARE(delegate.windowControllers().size(), 1);
        QTRY_VERIFY(bar->inboxBadge()->isHidden());
        QCOMPARE(bar->inboxTint(), Theme::text3());
        bar->inboxClicked();
        QVERIFY(bar->inbox()->rows().isEmpty());
        // The list is closed before its window, and the last wait lets that window finish closing
        // while the delegate still exists.
        bar->inbox()->close();
        stays->window()->close();
        QTRY_VERIFY(delegate.windowControllers().isEmpty());
    }

    // The button opens the list, up to date, and closes it again; turning the inbox off
    // closes the list and hides button and badge; on again, they come back.
    void statusBarOpensAndHidesTheInbox()
    {
        InboxWindow w(QStringLiteral("bar-open"));
        Session *s = w.add(QStringLiteral("asker"), QStringLiteral("which one?\\n"));
        QVERIFY(screenShows(s, QStringLiteral("which one?")));
        QRVNStatusBar bar;
        const QList<QRVNWindowController *> windows{w.controller.get()};
        bar.inbox()->setWindowSource([&] { return windows; });
        // At 400 from the top there is room for the 280-point list above the bar.
        bar.setGeometry(100, 400, 600, 28);
        bar.show();
        // Positions on the screen are only dependable once the window system has shown the bar,
        // and they are read right after this.
        QVERIFY(QTest::qWaitForWindowExposed(&bar));

        s->setState(SessionState::userInput);
        // Read before the click, so the list's place can be compared with where the button stood
        // when it opened.
        const QPoint buttonAt = bar.inboxButton()->mapToGlobal(QPoint(0, 0));
        // QRect::bottom() is the last line inside the rectangle, hence the + 1 below: a list that
        // ends right above a bar at 400 has its bottom at 399.
        const int barTop = bar.mapToGlobal(QPoint(0, 0)).y();
        bar.inboxButton()->click();
        QVERIFY(bar.inbox()->isVisible());
        QCOMPARE(bar.inbox()->rows().size(), 1);
        QCOMPARE(labelText(bar.inbox()->rows().first(), "detail"), QStringLiteral("which one?"));
        // Above the bar, leaving the button's badge uncovered, its leading edge at the
        // button's (the window system may nudge a popup by a point or two).
        QVERIFY2(std::abs(bar.inbox()->geometry().bottom() + 1 - barTop) <= 4,
                 qPrintable(QStringLiteral("%1 vs %2").arg(bar.inbox()->geometry().bottom()).arg(barTop)));
        QVERIFY(std::abs(bar.inbox()->geometry().left() - buttonAt.x()) <= 4);
        // The size is fixed and does not shrink to the single row.
        QCOMPARE(bar.inbox()->size(), QSize(320, 280));

        // While open, a change of the sessions rebuilds the list.
        s->setState(SessionState::generating);
        // The post is handled before it returns, so the rows and the badge are checked at once
        // without waiting.
        NotificationCenter::defaultCenter().post(Session::sessionsDidChange, w.manager());
        QVERIFY(bar.inbox()->rows().isEmpty());
        QVERIFY(bar.inboxBadge()->isHidden());
        s->setState(SessionState::needsAttention);
        NotificationCenter::defaultCenter().post(Session::sessionsDidChange, w.manager());
        QCOMPARE(bar.inbox()->rows().size(), 1);
        QVERIFY(bar.inboxBadge()->isVisible());

        // The setting acts on a bar that already exists, without a post from the test. It is
        // turned on again below, which also leaves it on for later tests.
        AppSettings::setInboxEnabled(false);
        QVERIFY(!bar.inbox()->isVisible());
        QVERIFY(bar.inboxButton()->isHidden());
        QVERIFY(bar.inboxBadge()->isHidden());
        AppSettings::setInboxEnabled(true);
        QVERIFY(!bar.inboxButton()->isHidden());
        // The session still needs attention, so the badge comes back along with the button; the
        // list stays closed until the next click.
        QVERIFY(bar.inboxBadge()->isVisible());

        bar.inboxButton()->click();
        QVERIFY(bar.inbox()->isVisible());
        // A real click on the row reaches the session.
        Session *other = w.add(QStringLiteral("other"), QStringLiteral("o\\n"));
        // Makes another tab active, so the click on the row has to bring the waiting session back.
        w.manager()->switchTo(w.manager()->sessions().indexOf(other));
        // Fetched after the tabs have changed, because a change of the sessions rebuilds the list
        // and a row taken earlier might no longer be in it.
        ClickableRow *row = bar.inbox()->rows().first();
        // The click goes to the row's centre, which means something only once the layout has given
        // the row a width.
        QTRY_VERIFY(row->isVisible() && row->width() > 0);
        QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
        QCOMPARE(w.manager()->activeSession(), s);
        QVERIFY(!bar.inbox()->isVisible()); // the bar closes the list once a session is shown
        bar.inboxClicked();
        QVERIFY(bar.inbox()->isVisible());
        bar.inboxClicked();
        QVERIFY(!bar.inbox()->isVisible());
    }
};

QRVN_TEST(InboxTest)
} // namespace TestFile_InboxTest

#include "InboxTest.moc"
