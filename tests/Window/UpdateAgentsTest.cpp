#include "Agent/Providers/ShellProvider.h"
#include "ClosingWindow.h"
#include "HeadlessTab.h"
#include "ProjectManager.h"
#include "QRVNAppDelegate.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/UpdateIdleGate.h"

#include <QtTest>

namespace TestFile_UpdateAgentsTest {
// What the update gate sees of a project window's tabs: every agent in tab order, a plain
// shell never, and an agent whose text still waits to be typed as holding the update.
class UpdateAgentsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void agentsOfTheWindows()
    {
        QRVNAppDelegate delegate;
        for (const QRVNAppDelegate::LaunchStep &step : delegate.launchSteps())
            delegate.replaceLaunchStep(step.name, [] {});
        delegate.applicationDidFinishLaunching();
        const QString project = TestHome::makeDir(QStringLiteral("update-agents"));
        delegate.openProject(project);
        QCOMPARE(delegate.windowControllers().size(), 1);
        QRVNWindowController *controller = delegate.windowControllers().first();
        auto close = qScopeGuard([&] {
            closeWindowAndItsTabs(*controller);
            ProjectManager::shared().removeProject(project);
        });
        SessionManager &manager = *controller->sessionManager();

        // A shell busy printing, an idle agent, and one whose message waits for its prompt.
        auto *shell = new Session(QStringLiteral("Shell"), std::nullopt, std::make_shared<ShellProvider>());
        shell->setTerminalView(std::make_unique<AgentTerminalView>());
        shell->setManager(&manager);
        manager.registerSession(shell, true, false);
        shell->setState(SessionState::generating);
        addHeadlessTab(manager, QStringLiteral("Codex 1"), QStringLiteral("codex"));
        Session *queued = addHeadlessTab(manager, QStringLiteral("Claude 1"), QStringLiteral("claude"));
        queued->beginStartupWait();
        queued->sendText(QStringLiteral("carry on"), true);
        QVERIFY(!queued->sendQueue().held.isEmpty());

        QRVNUpdateCoordinator coordinator(nullptr);
        coordinator.installWindowedProviders();
        coordinator.hostModeRunningProvider = [] { return false; };
        coordinator.userIdleProvider = [] { return 1000.0; };
        const UpdateGateInput input = coordinator.currentGateInput(QDateTime::currentDateTimeUtc());
        QStringList seen;
        for (const AgentActivity &agent : input.agents)
            seen << agent.name + (agent.hasQueuedInput ? QStringLiteral(" queued") : QString());
        QCOMPARE(seen, QStringList({"Codex 1", "Claude 1 queued"}));
        QCOMPARE(UpdateIdleGate::decide(input).hold,
                 std::optional<UpdateHoldReason>({UpdateHoldReason::Kind::agentQueued, QStringLiteral("Claude 1")}));

        // Once the agent has ended nothing waits and the update may go.
        queued->noteAgentEnded();
        QVERIFY(UpdateIdleGate::decide(coordinator.currentGateInput(QDateTime::currentDateTimeUtc())).isInstall());
    }
};

QRVN_TEST(UpdateAgentsTest)
} // namespace TestFile_UpdateAgentsTest

#include "UpdateAgentsTest.moc"
