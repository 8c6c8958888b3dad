/*
 * Drives a crown's chat view inside a real project window under X, checking rows, texts and
 * on-screen geometry and saving a picture at the end of each scenario. The tests share one order
 * of setup: the chat setting is switched on before the window controller is built, the window is
 * exposed, a headless crown tab is added, the session list change is posted, and only then is the
 * chat view fetched from the pane's cache. One test feeds the view from a transcript file written
 * by a separate agent process; the others work on the composer, its model popover and its
 * completion menu.
 */
#include "AgentToolHome.h"
#include "AppSettings.h"
#include "ChatCompletionMenuView.h"
#include "ChatRows.h"
#include "CrownChatView.h"
#include "GitRepoFixture.h"
#include "HeadlessTab.h"
#include "MessagesApiServer.h"
#include "Platform/NotificationCenter.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XApp.h"
#include "XHarness.h"

#include <QToolButton>

#include <QDirIterator>
#include <QLabel>
#include <QProcess>
#include <QtTest>

namespace TestFile_CrownChatXTest {
// A conversation the real Claude Code writes (a prompt, a shell call and its result, an
// answer with a fenced block) into the transcript of a project window's crown, followed
// live by the crown's chat with Chat on: under X, so it can be looked at in crown-chat.png.
// The agent runs in print mode beside the window; the crown's tab has no process of its own.
class CrownChatXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls the slot of this name once, before the first test, so the X arrangement is
    // settled for the whole class.
    void initTestCase() { QRVN_RUN_UNDER_X("CrownChatXTest"); }

    void claudeConversationShowsAsChat()
    {
        QRVN_ONLY_UNDER_X();
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        // A machine without the agent tools skips here with the stated reason, before any server,
        // folder or window has been made.
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        // Replies are queued in the order the agent will ask for them: the first makes it run a
        // command, the second answers the follow-up request that carries the command's result.
        // Swapped, the conversation would end before any tool call.
        server.addReply(ModelReply::callTool(QStringLiteral("Bash"),
                                             QJsonObject{{"command", "ls -1"}, {"description", "List the files"}}));
        // The single fenced block is what the expected row "crown:1 code box" counts further down;
        // the two inline code spans do not add to it.
        server.addReply(ModelReply::say(QStringLiteral(
            "There are **two** files, `a.txt` and `b.txt`. To list them again:\n\n```sh\nls -1\n```\n\nSee "
            "[the manual](https://example.com/ls) for ~~more~~ all options.")));
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("chat-project")), server.baseUrl());
        // The files named in the scripted answer have to exist, so that the agent's real ls lists
        // the same two names.
        for (const char *name : {"a.txt", "b.txt"}) {
            QFile f(launch.projectDir + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        // The crown's transcript is known before the agent writes it: the view follows
        // the file from its creation on.
        const QString folder = launch.home + QStringLiteral("/.claude/projects/")
                               + AgentToolHome::claudeProjectFolderName(launch.projectDir);
        // The same id names the transcript file and is passed to the agent as its session id. If
        // the two differed, the view would follow a file that is never written.
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        AppSettings::setCrownChatEnabled(true);
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(launch.projectDir);
        controller.window()->resize(1100, 760);
        controller.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(controller.window()));
        Session *crown = addHeadlessTab(*manager, QStringLiteral("crown"), QStringLiteral("claude"),
                                        SessionRole::orchestrator, true, [&](Session &session) {
                                            session.setAgentTranscriptPath(folder + QLatin1Char('/') + uuid
                                                                           + QStringLiteral(".jsonl"));
                                        });
        // The tab was added behind the window's back, so the change is announced by hand. The view
        // is then awaited, and dereferenced only once the cache returns a non-null pointer.
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, manager);
        QTRY_VERIFY(controller.terminalPane()->cachedChatView(crown->id()));
        CrownChatView &view = *controller.terminalPane()->cachedChatView(crown->id());
        QTRY_VERIFY(view.isVisible());

        QProcess claude;
        claude.setProcessEnvironment(launch.environment);
        claude.setWorkingDirectory(launch.projectDir);
        // The allowed pattern covers the scripted "ls -1". In print mode nobody can answer a
        // permission question, so without it the tool call would not run as the script expects.
        claude.start(tools.claude, {QStringLiteral("-p"), QStringLiteral("Please list the files"),
                                    QStringLiteral("--session-id"), uuid, QStringLiteral("--allowedTools"),
                                    QStringLiteral("Bash(ls:*)")});
        // Ends standard input, so the process sees end of file and cannot sit waiting for more
        // prompt text.
        claude.closeWriteChannel();
        // Waits up to three minutes with the event loop running. A blocking wait on the process
        // would stop everything in this process that the loop drives, such as sockets and timers.
        QVERIFY(QTest::qWaitFor([&] { return claude.state() == QProcess::NotRunning; }, 180000));
        QVERIFY2(claude.exitCode() == 0, claude.readAllStandardError().constData());

        // Flattens the chat into one short string per row, so that order, kind and key content are
        // compared in one go. The crown's row is recognised by object name, the others by type,
        // and an unknown row becomes "other" so that it breaks the comparison instead of
        // vanishing.
        const auto kinds = [&] {
            QStringList out;
            for (QWidget *row : view.rows()) {
                if (dynamic_cast<ChatOwnerRowView *>(row))
                    out << QStringLiteral("owner:") + static_cast<ChatOwnerRowView *>(row)->bodyText();
                else if (auto *group = dynamic_cast<ChatToolGroupRowView *>(row))
                    out << QStringLiteral("group:") + group->title().section(QStringLiteral(" \u00B7"), 0, 0);
                else if (dynamic_cast<ChatTurnFooterRowView *>(row))
                    out << QStringLiteral("footer");
                else if (row->objectName() == QLatin1String("chatCrownRow"))
                    out << QStringLiteral("crown:%1 code box")
                               .arg(row->findChildren<QWidget *>(QStringLiteral("chatCodeBlock")).size());
                else
                    out << QStringLiteral("other");
            }
            return out;
        };
        const QStringList expected{"owner:Please list the files", "group:1 tool call", "crown:1 code box", "footer"};
        // The lambda runs again on each retry and reads the rows afresh, so rows replaced while
        // the transcript is still being read do no harm.
        QTRY_COMPARE_WITH_TIMEOUT(kinds(), expected, 15000);
        QTRY_VERIFY(view.followsBottom());
        // Open the tool group, as the owner would, so the picture shows the call too.
        auto *group = dynamic_cast<ChatToolGroupRowView *>(view.rows().at(1));
        // The cast cannot give null here: the comparison above has already settled that row 1 is
        // the tool group.
        group->toggle();
        QCOMPARE(group->callRows().size(), 1);
        // Gives the opened group time to be laid out and painted before the picture is taken.
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("crown-chat")));
    }

    // The composer of a crown's chat with a message typed and the model popover open
    // above its chip, for chat-composer.png.
    void composerWithModelPopover()
    {
        QRVN_ONLY_UNDER_X();
        AppSettings::setCrownChatEnabled(true);
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(TestHome::makeDir(QStringLiteral("composer-project")));
        controller.window()->resize(1000, 700);
        controller.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(controller.window()));
        Session *crown = addHeadlessTab(*manager, QStringLiteral("crown"), QStringLiteral("claude"),
                                        SessionRole::orchestrator, true, [](Session &session) {
                                            // The effort set here is looked for in the chip's text
                                            // below. The limit figures are not asserted on, so a
                                            // change in how they look shows at most in the
                                            // picture.
                                            session.setModel(QStringLiteral("opus"));
                                            session.setEffort(QStringLiteral("high"));
                                            AgentLimits limits;
                                            limits.fiveHour = LimitWindow{62, std::nullopt};
                                            limits.weekly = LimitWindow{30, std::nullopt};
                                            session.setLimits(limits);
                                        });
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, manager);
        QTRY_VERIFY(controller.terminalPane()->cachedChatView(crown->id()));
        CrownChatView &view = *controller.terminalPane()->cachedChatView(crown->id());
        QTRY_VERIFY(view.isVisible());
        // Called directly, so the checks on the chip and the send button do not depend on when the
        // view would refresh them by itself.
        view.refreshComposerChrome();
        view.inputView()->setPlainText(QStringLiteral("Split the parser work between two workers"));
        // Replacing the text leaves the cursor at the start; it is moved behind the message, where
        // it would stand after typing.
        view.inputView()->moveCursor(QTextCursor::End);
        QVERIFY(view.sendButton()->isEnabled());
        QVERIFY(!view.modelChip()->isHidden());
        QVERIFY(view.modelChip()->text().contains(QStringLiteral(" \u00B7 high")));

        QTest::mouseClick(view.modelChip(), Qt::LeftButton);
        // The pointer is tested first because there may be no popover yet while the wait is
        // retrying.
        QTRY_VERIFY(view.modelPopover() && view.modelPopover()->isVisible());
        ChatModelPopoverController *picker = view.modelPopoverController();
        QVERIFY(!picker->modelButtons().isEmpty());
        // Above the chip, as wide as the picker.
        QVERIFY(view.modelPopover()->geometry().bottom() <= view.modelChip()->mapToGlobal(QPoint(0, 0)).y());
        // Counts over all the buttons instead of stopping at the first hit, so that both no
        // selection and a double one fail.
        int checked = 0;
        for (QToolButton *button : picker->modelButtons())
            checked += picker->isChecked(button) ? 1 : 0;
        QCOMPARE(checked, 1);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("chat-composer")));
        // A second activation of the chip closes the popover. The check that follows does not
        // wait, so the pointer has to be null as soon as this call returns.
        view.modelChipClicked();
        QVERIFY(!view.modelPopover());
    }

    // Both completion menus in a project window's crown chat, typed with real keys: the
    // "@" menu over the project's files (for chat-completion.png) and the "/" menu.
    void completionMenusAboveTheComposer()
    {
        QRVN_ONLY_UNDER_X();
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("completion-project"));
        QVERIFY(!repo.isEmpty());
        for (const char *file : {"src/main.c", "src/parser.c", "src/parser.h", "docs/parsing.md", "tests/parser_test.c",
                                 "Makefile"})
            QVERIFY(GitRepoFixture::writeFile(repo + QLatin1Char('/') + QLatin1String(file), "x\n"));
        QVERIFY(GitRepoFixture::commitAll(repo, QStringLiteral("files")));
        AppSettings::setCrownChatEnabled(true);
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(repo);
        controller.window()->resize(1000, 700);
        controller.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(controller.window()));
        Session *crown = addHeadlessTab(*manager, QStringLiteral("crown"), QStringLiteral("claude"),
                                        SessionRole::orchestrator, true, [](Session &) {});
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, manager);
        QTRY_VERIFY(controller.terminalPane()->cachedChatView(crown->id()));
        CrownChatView &view = *controller.terminalPane()->cachedChatView(crown->id());
        QTRY_VERIFY(view.isVisible());
        // Real keys go to the window that has the X focus and from there to Qt's focus widget, so
        // both have to be in place before the first key is typed.
        QVERIFY(XHarness::focus(*controller.window()));
        view.inputView()->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(view.inputView()->hasFocus());
        ChatCompletionMenuView *menu = view.completionMenu();
        // Marks the selected row with ">", so one comparison covers the order of the rows and the
        // selection together.
        const auto titles = [menu] {
            QStringList out;
            for (const ChatCompletionController::Row &row : menu->shownRows())
                out << (row.isSelected ? QStringLiteral(">") : QString()) + row.item.title;
            return out;
        };

        QVERIFY(XHarness::type(QStringLiteral("Compare @")));
        // The loop above writes six files and the bare "@" lists seven rows, so one row comes from
        // elsewhere than this loop. A change to what the repository starts with would move this
        // number.
        QTRY_COMPARE(titles().size(), 7);
        QVERIFY(XHarness::type(QStringLiteral("par")));
        // "par" keeps the four paths that contain it and drops src/main.c and Makefile; the first
        // row starts out selected.
        QTRY_COMPARE(titles(), (QStringList{">docs/parsing.md", "src/parser.c", "src/parser.h", "tests/parser_test.c"}));
        QVERIFY(XHarness::key(QStringLiteral("Down")));
        // Down moves the selection from row 0 to row 1. Reading with value() gives an empty string
        // while the list is shorter, so a retry cannot run past its end.
        QTRY_COMPARE(titles().value(1), QStringLiteral(">src/parser.c"));
        QVERIFY(menu->isVisible());
        // Both rectangles are taken in global coordinates, because positions relative to different
        // parents could not be compared.
        const QRect field(view.inputView()->mapToGlobal(QPoint(0, 0)), view.inputView()->size());
        const QRect placed(menu->mapToGlobal(QPoint(0, 0)), menu->size());
        QCOMPARE(placed.left(), field.left());
        QCOMPARE(placed.width(), field.width());
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1. A menu with top
        // 500 and height 96 has bottom 595; 595 + 1 + a gap of 6 puts the field's top at 602.
        QCOMPARE(placed.bottom() + 1 + CrownChatView::kCompletionMenuGap, field.top());
        // Four rows of 22 plus 8 around them make 96, so the height also shows that no room is
        // left for filtered rows.
        QCOMPARE(menu->height(), 8 + 4 * 22);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("chat-completion")));

        QVERIFY(XHarness::key(QStringLiteral("Tab")));
        // Accepting replaces only the "@par" part with the selected path and a trailing space;
        // "Compare " in front of it stays.
        QTRY_COMPARE(view.inputView()->toPlainText(), QStringLiteral("Compare @src/parser.c "));
        QVERIFY(menu->isHidden());
        // Selects the whole message, so the typed text replaces it and the slash stands at the
        // very start.
        QVERIFY(XHarness::key(QStringLiteral("ctrl+a")));
        QVERIFY(XHarness::type(QStringLiteral("/comp")));
        QTRY_COMPARE(titles().value(0), QStringLiteral(">/compact"));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        // With the menu open, Return takes the completion and does not send: the command is still
        // in the field, ready for its arguments.
        QTRY_COMPARE(view.inputView()->toPlainText(), QStringLiteral("/compact "));
        QVERIFY(menu->isHidden());
    }

    // The "@" menu stays on the message field when the window manager resizes and moves
    // the window under it (xdotool, as a person dragging the frame would): as wide as the
    // field, 6 points above it; Escape then closes it (chat-completion-resized.png, where
    // a file name's direction override is written out).
    void completionMenuFollowsTheWindow()
    {
        QRVN_ONLY_UNDER_X();
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("completion-resize"));
        QVERIFY(!repo.isEmpty());
        // One name turns itself around with a direction override: its row writes it out.
        for (const QString &file : {QStringLiteral("src/main.c"), QStringLiteral("src/parser.c"),
                                    QStringLiteral("README.md"), QStringLiteral("docs/\u202Efdp.exe")})
            QVERIFY(GitRepoFixture::writeFile(repo + QLatin1Char('/') + file, "x\n"));
        QVERIFY(GitRepoFixture::commitAll(repo, QStringLiteral("files")));
        AppSettings::setCrownChatEnabled(true);
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(repo);
        QWidget *window = controller.window();
        window->resize(1000, 700);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        Session *crown = addHeadlessTab(*manager, QStringLiteral("crown"), QStringLiteral("claude"),
                                        SessionRole::orchestrator, true, [](Session &) {});
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, manager);
        QTRY_VERIFY(controller.terminalPane()->cachedChatView(crown->id()));
        CrownChatView &view = *controller.terminalPane()->cachedChatView(crown->id());
        QTRY_VERIFY(view.isVisible());
        QVERIFY(XHarness::focus(*window));
        view.inputView()->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(view.inputView()->hasFocus());
        ChatCompletionMenuView *menu = view.completionMenu();
        // Gives a plain bool and reads the geometry anew on each call, so it can be retried while
        // a resize or move is still working its way through. The height ties it to exactly four
        // rows.
        const auto onTheField = [&] {
            const QRect field(view.inputView()->mapToGlobal(QPoint(0, 0)), view.inputView()->size());
            const QRect placed(menu->mapToGlobal(QPoint(0, 0)), menu->size());
            return menu->isVisible() && placed.left() == field.left() && placed.width() == field.width()
                   && placed.bottom() + 1 + CrownChatView::kCompletionMenuGap == field.top()
                   && placed.height() == 8 + 4 * 22;
        };
        QVERIFY(XHarness::type(QStringLiteral("Look at @")));
        QTRY_COMPARE(menu->shownRows().size(), 4);
        QTRY_VERIFY(onTheField());
        QStringList shown;
        // Reads the labels and not the row items, since what counts is the text on screen. The
        // doubled backslash in the expected string stands for one literal backslash followed by
        // u202E.
        for (const QLabel *label : menu->findChildren<QLabel *>(QStringLiteral("completionTitle")))
            shown << label->text();
        QVERIFY2(shown.contains(QStringLiteral("docs/\\u202Efdp.exe")), qPrintable(shown.join(", ")));

        const QString id = QString::number(window->winId());
        const int wideField = view.inputView()->width();
        XApp::runText({QStringLiteral("windowsize"), id, QStringLiteral("820"), QStringLiteral("560")});
        // Only asks for a window smaller than 1000 by 700, as a window manager need not grant the
        // exact size requested.
        QTRY_VERIFY_WITH_TIMEOUT(window->width() < 1000 && window->height() < 700, 20000);
        // The field has to have shrunk before the placement is checked; otherwise the old layout,
        // where menu and field still agree, would pass.
        QTRY_VERIFY(view.inputView()->width() < wideField);
        QTRY_VERIFY(onTheField());
        const QPoint before = menu->mapToGlobal(QPoint(0, 0));
        XApp::runText({QStringLiteral("windowmove"), id, QStringLiteral("300"), QStringLiteral("220")});
        // Waits for the move to arrive first, for the same reason: before it, menu and field still
        // match at the old place.
        QTRY_VERIFY_WITH_TIMEOUT(menu->mapToGlobal(QPoint(0, 0)) != before, 20000);
        QTRY_VERIFY(onTheField());
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("chat-completion-resized")));

        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTRY_VERIFY(menu->isHidden());
        // Escape gives up the completion only; the typed message, "@" included, is kept.
        QCOMPARE(view.inputView()->toPlainText(), QStringLiteral("Look at @"));
    }
};

QRVN_TEST(CrownChatXTest)
} // namespace TestFile_CrownChatXTest

#include "CrownChatXTest.moc"
