/*
 * Fills a project's transcript folder, opens the project in a real window with a running shell,
 * and shows the history picker over it twice. The first round picks a conversation with Down and
 * Return, the second dismisses the picker with Escape. After each round the test waits for
 * keyboard focus to come back to the terminal, and at the end it types a command whose output file
 * shows that the keys arrived. Each step waits for the focus or state the next key depends on.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "CrownHistoryFixture.h"
#include "CrownSessionFlow.h"
#include "CrownSessionPickerOverlay.h"
#include "Platform/UserDefaults.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WithoutTmux.h"
#include "XHarness.h"

#include <QProcessEnvironment>
#include <QtTest>

namespace TestFile_CrownPickerXTest {
using namespace CrownHistoryFixture;

// The picker over a real project window on a real display, driven by typed keys; when it
// closes, what is typed reaches the shell again.
class CrownPickerXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("CrownPickerXTest"); }

    void pickerOverTheProjectWindow()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        const QString project = TestHome::makeDir(QStringLiteral("x-crown-project"));
        const QString transcripts = folder(ClaudeTranscriptLocator::projectsRoot(), project);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Thirteen entries, one more than the twelve conversations the picker lists before its
        // "Show more" row.
        const QStringList tasks{"Ship the 2.4 release notes", "Fix the flaky login test", "Triage new issues",
                                "Bump the dependencies", "Profile the startup path", "Review the sandbox rules",
                                "Draft the migration plan", "Split the settings window", "Tidy the build scripts",
                                "Port the updater to the new feed", "Audit the diagnostics upload",
                                "Rename the worktree branches", "Write the onboarding copy"};
        for (int i = 0; i < tasks.size(); ++i) {
            const QString id = QStringLiteral("x-crown-%1").arg(i);
            // Each conversation opens with its task as the user's text, which the picker later
            // shows as the title, and with a call to the quorvane spawn tool.
            QByteArray lines = userLine(id, tasks.at(i)) + assistantLine(id, "On it.", "mcp__quorvane__spawn");
            // Lengths differ: the first transcript has 2 lines, the last 2 + 12 * 2 = 26.
            for (int turn = 0; turn < i; ++turn)
                lines += userLine(id, "and then?") + assistantLine(id, "Done.");
            // Ages grow with the square of the position: 137 s for the first, 548 s for the
            // second, 23153 s (over six hours) for the last. No two files tie, and the first task
            // is the newest.
            write(transcripts, id + QStringLiteral(".jsonl"), lines, now.addSecs(-137 * (i + 1) * (i + 1)));
        }

        // Declared before the controller, so it is destroyed after the session manager that holds
        // a pointer to it.
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("x-crown-config")));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setPersistence(&persistence);
        withoutTmux(*manager);
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        bool opened = false;
        QObject context;
        controller.openProject(project);
        // Queued after openProject(), so the flag flips only once the event loop has run; the test
        // goes on from there.
        QTimer::singleShot(0, &context, [&] { opened = true; });
        QTRY_VERIFY(opened);
        QVERIFY(XHarness::focus(*window));
        Session *shell = manager->createSession(std::make_shared<ShellProvider>(), {});
        QVERIFY(shell && shell->terminalView());
        // Text on the screen shows that the shell has started and drawn something; before that
        // there would be nothing to return the focus to.
        QTRY_VERIFY_WITH_TIMEOUT(!shell->terminalView()->currentScreenText().trimmed().isEmpty(), 60000);
        AgentTerminalWidget *terminal = controller.terminalPane()->terminalWidget(shell->id());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(terminal));

        CrownSessionPickerOverlay *picker = controller.crownSessionPicker();
        const auto claude = AgentRegistry::provider(QStringLiteral("claude"));
        // Two levels tell two things apart: the outer one is set once the callback has run, the
        // inner one only when a row was chosen. Escape gives an outer value with an empty inner
        // one.
        std::optional<std::optional<CrownSessionPickerChoice>> choice;
        CrownSessionFlow::presentHistoryIfAny(*claude, project, *manager, *picker, [&](auto c) { choice = c; });
        QTRY_VERIFY_WITH_TIMEOUT(picker->isVisible(), 60000);
        QCOMPARE(picker->entries.size(), 13);
        QCOMPARE(picker->rowViews().size(), 14); // new, twelve, "Show 1 more…"
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(picker));
        QTest::qWait(300); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("crown-picker")));

        // Row 0 is the new conversation, so one Down lands on the newest transcript,
        // tasks.first().
        QVERIFY(XHarness::key(QStringLiteral("Down")));
        QTRY_COMPARE(picker->selectedIndex, 1);
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY(choice.has_value());
        QVERIFY(choice->has_value() && (*choice)->resume);
        QCOMPARE((*choice)->resume->title, tasks.first());
        QVERIFY(!picker->isVisible());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(terminal));

        // Cleared so that the wait after Escape cannot be met by the first round's answer.
        choice.reset();
        CrownSessionFlow::presentHistoryIfAny(*claude, project, *manager, *picker, [&](auto c) { choice = c; });
        QTRY_VERIFY_WITH_TIMEOUT(picker->isVisible(), 60000);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(picker));
        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTRY_VERIFY(choice.has_value());
        QVERIFY(!choice->has_value());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(terminal));
        // The relative path lands in the shell's working directory, so finding the file under the
        // project also shows where the shell runs.
        QVERIFY(XHarness::type(QStringLiteral("echo back > f")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(project + QStringLiteral("/f")), 60000);
        QFile typed(project + QStringLiteral("/f"));
        QVERIFY(typed.open(QIODevice::ReadOnly));
        QCOMPARE(typed.readAll(), QByteArray("back\n"));
    }
};

QRVN_TEST(CrownPickerXTest)
} // namespace TestFile_CrownPickerXTest

#include "CrownPickerXTest.moc"
