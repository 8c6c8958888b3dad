#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/GrokHome.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/GrokStateMonitor.h"
#include "Agent/Watchers/AuthRevival.h"
#include "Agent/Watchers/GrokEventWatcher.h"
#include "AuthStallCoordinator.h"
#include "OrchestrationTestHosts.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

namespace TestFile_GrokTabAuthStallTest {
namespace {
QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
}

// A Grok tab made by the session manager, its tool a stand-in that runs the hooks of its
// private Grok home as Grok would: the tab's state follows the hooks, a failed login
// reaches the crown and the coordinator, the owner hears of it, and a new login types the
// revival into the tab.
class GrokTabAuthStallTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void hooksDriveTheTabAndItsStall()
    {
        const QString project = TestHome::makeDir(QStringLiteral("grok-tab-project"));
        AgentBinaryOverride::set(QStringLiteral(QRVN_TEST_FIXTURES "/fake-grok-hooks.py"), QStringLiteral("grok"));
        auto forget = qScopeGuard([] { AgentBinaryOverride::set(std::nullopt, QStringLiteral("grok")); });

        const QString authFile = TestHome::makeDir(QStringLiteral("grok-owner-login")) + "/auth.json";
        QVERIFY(QProcess::execute("touch", {"-d", "2026-01-01 00:00:00 UTC", authFile}) == 0);
        AuthStallCoordinator::Dependencies deps = AuthStallCoordinator::defaultDependencies();
        deps.stampers[StallAgent::grok] = std::make_shared<GrokAuthFileStamper>(authFile);
        QStringList notices;
        deps.notify = [&notices](const QString &title, const QString &body, const QString &) {
            notices << title + ": " + body;
        };
        AuthStallCoordinator coordinator(deps);
        AuthStallCoordinator::setShared(&coordinator);
        auto restore = qScopeGuard([] { AuthStallCoordinator::setShared(nullptr); });

        RecordingHost window;
        InstalledWindows installed({&window});
        window.manager.setProjectDir(project);
        Session *crown = window.manager.addSession(QStringLiteral("crown"));
        crown->setRole(SessionRole::orchestrator);
        Session *tab = window.manager.createSession(AgentRegistry::provider(QStringLiteral("grok")), {});
        QVERIFY(tab);
        tab->setParentOrchestratorId(crown->id());
        AgentTerminalView *view = tab->terminalView();
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });
        QVERIFY(dynamic_cast<GrokStateMonitor *>(&tab->stateMonitor()));
        QVERIFY(dynamic_cast<GrokEventWatcher *>(tab->usageWatcher()));
        QList<SessionState> states;
        QObject context;
        NotificationCenter::defaultCenter().addObserver(Session::sessionStateDidChange, &window.manager, &context,
                                                        [&](const Notification &n) {
                                                            if (n.userInfo.value(QString(Session::sessionIDKey))
                                                                    .value<QUuid>() != tab->id())
                                                                return;
                                                            if (states.isEmpty() || states.last() != tab->state())
                                                                states << tab->state();
                                                        });
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains("grok>"), qPrintable(view->currentScreenText()),
                                  30000);
        const QString prompts = project + "/.fake-grok-prompts.log";

        // A turn with a tool: generating, then back at the prompt. What the start-up
        // reported before (its own prompt readiness, late on a loaded machine) is not part
        // of the turn.
        states.clear();
        tab->sendText(QStringLiteral("please use a tool"), true);
        const QString eventPath = GrokStateMonitor::eventPath(tab->id());
        QTRY_VERIFY2_WITH_TIMEOUT(states.contains(SessionState::userInput),
                                  qPrintable(view->currentScreenText() + "\nevents: " + readAll(eventPath) + "\nconfig: "
                                             + readAll(GrokHome::privateHome(tab->id()) + "/config.toml")),
                                  30000);
        QCOMPARE(states, (QList<SessionState>{SessionState::generating, SessionState::userInput}));
        QVERIFY(!tab->isAuthStalled());

        // A turn that fails on authentication: the crown hears first, then the coordinator.
        tab->sendText(QStringLiteral("authfail please"), true);
        QTRY_VERIFY2_WITH_TIMEOUT(tab->isAuthStalled(), qPrintable(view->currentScreenText()), 30000);
        QCOMPARE(window.manager.relaysFor(tab->id()), 1);
        QCOMPARE(window.manager.relayed.first().second.kind, OrchestratorNotify::Event::Kind::stalled);
        QVERIFY(coordinator.book().entry(tab->id()));
        QTRY_COMPARE_WITH_TIMEOUT(notices.size(), 1, 20000);
        QCOMPARE(notices.first(), "Sub-agent stalled on auth: " + tab->name()
                                      + " is waiting on a revoked token \u2014 run /login in the crown.");

        // The owner signs in again: the revival is typed into the tab and reaches the tool.
        QVERIFY(QProcess::execute("touch", {authFile}) == 0);
        const QString revival = AuthRevivalMessage::text(StallAgent::grok);
        QTRY_VERIFY2_WITH_TIMEOUT(readAll(prompts).contains(revival), qPrintable(readAll(prompts)), 30000);
        QVERIFY(coordinator.book().entry(tab->id())->revivedAt);
        QVERIFY(!coordinator.isPolling());
        QCOMPARE(notices.size(), 1);
    }

    // A worker whose task quotes the tool's failure text ("fix the FS_PERMISSION_DENIED
    // error"): Grok shows the task back in its terminal within the first seconds, and the
    // crown was told the worker never started and needed its tab restarted, while it was
    // at work on that very task.
    void taskQuotingAFailureTextIsNoStartupFailure_data()
    {
        QTest::addColumn<bool>("onCommandLine");
        QTest::newRow("task as the first prompt") << true;
        QTest::newRow("task typed at the prompt") << false;
    }
    void taskQuotingAFailureTextIsNoStartupFailure()
    {
        QFETCH(bool, onCommandLine);
        const QString project = TestHome::makeDir(QStringLiteral("grok-quoting-project"));
        AgentBinaryOverride::set(QStringLiteral(QRVN_TEST_FIXTURES "/fake-grok-hooks.py"), QStringLiteral("grok"));
        auto forget = qScopeGuard([] { AgentBinaryOverride::set(std::nullopt, QStringLiteral("grok")); });
        const QString task = QStringLiteral("Fix the FS_PERMISSION_DENIED error that says Session creation failed");

        RecordingHost window;
        InstalledWindows installed({&window});
        window.manager.setProjectDir(project);
        Session *crown = window.manager.addSession(QStringLiteral("crown"));
        crown->setRole(SessionRole::orchestrator);
        SessionManager::CreateOptions options;
        if (onCommandLine)
            options.initialPrompt = task;
        Session *tab = window.manager.createSession(AgentRegistry::provider(QStringLiteral("grok")), options);
        QVERIFY(tab);
        tab->setParentOrchestratorId(crown->id());
        AgentTerminalView *view = tab->terminalView();
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });
        if (!onCommandLine) {
            QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains("grok>"),
                                      qPrintable(view->currentScreenText()), 30000);
            tab->sendText(task, true);
        }
        // The turn ran: the tool read the task, and it answered.
        const QString prompts = project + "/.fake-grok-prompts.log";
        QTRY_VERIFY2_WITH_TIMEOUT(readAll(prompts).contains(task) && view->currentScreenText().contains("answered"),
                                  qPrintable(view->currentScreenText()), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(tab->state(), SessionState::userInput, 30000);
        QVERIFY2(view->currentScreenText().contains("FS_PERMISSION_DENIED"), qPrintable(view->currentScreenText()));
        for (const auto &relay : std::as_const(window.manager.relayed))
            QVERIFY(relay.first != tab->id() || relay.second.kind != OrchestratorNotify::Event::Kind::stalled);
    }
};

QRVN_TEST(GrokTabAuthStallTest)
} // namespace TestFile_GrokTabAuthStallTest

#include "GrokTabAuthStallTest.moc"
