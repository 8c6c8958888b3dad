#include "HeadlessTab.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNFileEditor.h"
#include "QRVNProjectQuickStart.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QPlainTextEdit>
#include <QtTest>

class ProjectWindowXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("ProjectWindowXTest"); }

    // A project window on a real display: empty at first, then a shell tab whose terminal
    // takes what is typed on the keyboard.
    void typedIntoTheShell()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        const QString project = TestHome::makeDir(QStringLiteral("x-project"));
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("x-config")));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setPersistence(&persistence);
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        bool opened = false;
        QObject context;
        controller.openProject(project);
        QTimer::singleShot(0, &context, [&] { opened = true; });
        QTRY_VERIFY(opened);
        QVERIFY(XHarness::focus(*window));
        QTRY_VERIFY(controller.terminalPane()->quickStart() && !controller.terminalPane()->quickStart()->isHidden());
        QTest::qWait(300); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("project-window-empty")));

        Session *shell = manager->createSession(std::make_shared<ShellProvider>(), {});
        QVERIFY(shell && shell->terminalView());
        QTRY_VERIFY_WITH_TIMEOUT(!shell->terminalView()->currentScreenText().trimmed().isEmpty(), 60000);
        AgentTerminalWidget *terminal = controller.terminalPane()->terminalWidget(shell->id());
        QVERIFY(terminal);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(terminal));

        QVERIFY(XHarness::type(QStringLiteral("echo typed > x")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(project + QStringLiteral("/x")), 60000);
        QFile typed(project + QStringLiteral("/x"));
        QVERIFY(typed.open(QIODevice::ReadOnly));
        QCOMPARE(typed.readAll(), QByteArray("typed\n"));
        QVERIFY(XHarness::type(QStringLiteral("ls -la")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(shell->terminalView()->currentScreenText().contains(QStringLiteral(" x\n"))
                                     || shell->terminalView()->currentScreenText().endsWith(QStringLiteral(" x")),
                                 60000);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("project-window-shell")));

        // The strip with every kind of tab: a crown that calls, the duty watcher, a tab on
        // a branch, a long name with emoji and a dirty file tab.
        auto headless = [&](const QString &name, const QString &agent, SessionRole role) {
            return addHeadlessTab(*manager, name, agent, role, false);
        };
        Session *crown = headless(QStringLiteral("crown"), QStringLiteral("claude"), SessionRole::orchestrator);
        crown->setState(SessionState::needsAttention);
        headless(QStringLiteral("duty"), QStringLiteral("claude"), SessionRole::duty);
        Session *branch = headless(QStringLiteral("api work"), QStringLiteral("codex"), SessionRole::plain);
        branch->setBranch(QStringLiteral("feature/login"));
        branch->setState(SessionState::userInput);
        headless(QStringLiteral("🚀 launch the rocket 👩‍🚀 and report back"), QStringLiteral("grok"), SessionRole::plain);
        const QString notes = project + QStringLiteral("/notes.md");
        {
            QFile file(notes);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("# notes\n");
        }
        auto *editor = new QRVNFileEditor(notes);
        controller.terminalPane()->addFileEditor(notes, editor);
        editor->textView()->setPlainText(QStringLiteral("# notes\nmore\n"));
        NotificationCenter::defaultCenter().post(Session::sessionStateDidChange, manager);
        QTRY_COMPARE(controller.terminalPane()->tabViews().size(), 6);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("tab-strip")));
    }
};

QRVN_TEST(ProjectWindowXTest)
#include "ProjectWindowXTest.moc"
