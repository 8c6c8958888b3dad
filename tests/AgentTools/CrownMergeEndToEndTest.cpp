/*
 * Takes a merge request from a real Claude Code crown through the control socket to the owner's
 * decision and back to the model as a tool result. The scripted model first calls the merge tool,
 * then answers its result, so the second recorded request is the one that carries the outcome. One
 * test decides in code through a host that merges at once and asks for clean-up; the other clicks
 * through the real window and merges without it. Both then compare the tool's JSON reply with the
 * state of the git repository.
 */
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "AgentToolHome.h"
#include "BuiltBridge.h"
#include "Host/HostDecisions.h"
#include "ManagedClaude.h"
#include "MergeProject.h"
#include "MessagesApiServer.h"
#include "OrchestrationTestHosts.h"
#include "Orchestration/OrchestrationServer.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/OrchestratorConfig.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNReviewPill.h"
#include "QRVNWindowController.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QPushButton>
#include <QtTest>

namespace TestFile_CrownMergeEndToEndTest {
namespace {
// The owner's review as the panel runs it: the real merge, answered "merge and clean up".
class MergingHost : public RecordingHost
{
public:
    // Counts the reviews asked for, so the test can tell that one merge request led to exactly one
    // review.
    int reviews = 0;
    void presentAgentMergeReview(const QString &worktree, const QString &branch, const QString &root,
                                 std::function<void(const ReviewOutcome &)> completion) override
    {
        ++reviews;
        // The lambda captures by copy: the branch, root and completion must outlive this call,
        // whose parameters are references.
        MainQueue::async([=] {
            const QJsonObject merged =
                OrchestrationService::performMerge(branch, QStringLiteral("main"), root, SystemGitRunner());
            // The true passed with a successful merge asks for the clean-up. This host removes
            // nothing itself, yet the test finds the worktree, branch and tab gone, so that work
            // follows from the outcome handed to the completion. A failed merge passes on the
            // merge's output as the reason.
            completion(merged["merged"].toBool() ? ReviewOutcome::merged(merged["output"].toString(), true)
                                                 : ReviewOutcome::failed(merged["output"].toString()));
        });
    }
};

// The model server with the crown's one scripted merge call, the crown's Claude Code, the
// repository in its project folder and the control socket.
struct MergeScene
{
    MessagesApiServer model;
    ManagedClaude managed;
    MergeProject project;
    OrchestrationServer server;

    // Brings up the model server, the tool's settings and the repository in that order, since the
    // settings need the server's address and the repository goes into the project folder that the
    // settings step fills in. Stops at the first of these that fails and returns false.
    bool prepare(const QString &name, const QString &claude)
    {
        if (!model.start() || !managed.prepare(name, model.baseUrl(), claude)
            || !project.makeAt(managed.launch.projectDir))
            return false;
        // The name goes into the socket's path, so each test has its own: "crown-merge" gives
        // orchestrator-crown-merge.sock in the runtime folder. Whether the server listens is
        // checked at the end of this method.
        server.start(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/orchestrator-") + name
                     + QStringLiteral(".sock"));
        // The model asks for plain "feature", while the tests expect "quorvane/feature" in the
        // reply, so they also cover finding the full branch from the short name.
        model.addReply(ModelReply::callTool(QStringLiteral("mcp__quorvane__merge"), QJsonObject{{"branch", "feature"}}));
        model.addReply(ModelReply::say(QStringLiteral("Merged.")));
        return server.isListening();
    }

    // Takes the id from the caller, because a worker or the launch arguments must name the crown
    // before its session exists.
    static SessionManager::CreateOptions crownOptions(const QUuid &id)
    {
        SessionManager::CreateOptions options;
        options.id = id;
        options.role = SessionRole::orchestrator;
        options.initialPrompt = QStringLiteral("Merge the feature worker");
        return options;
    }

    // The merge tool's result as the model's second request carries it; empty when none.
    QString mergeResult() const
    {
        // Request 0 is the prompt, answered by the tool call, and request 1 returns that call's
        // result. With fewer than two there is nothing to read yet.
        const QList<RecordedRequest> requests = model.scriptedRequests();
        if (requests.size() < 2)
            return {};
        const QStringList ids = MessagesApiServer::toolUseIds(requests[1]);
        // Looks up the result by the id of the last tool use in that request, and gives an empty
        // string when the request holds none.
        return ids.isEmpty() ? QString() : MessagesApiServer::toolResults(requests[1]).value(ids.last());
    }
};
} // namespace

// A crowned Claude Code asks for a merge by the worker's bare name; the owner merges and
// the tool result the model receives says so.
class CrownMergeEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Merged with clean-up: the worker's tab, worktree and branch go.
    void crownedClaudeMergesAWorker()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MergeScene scene;
        QVERIFY(scene.prepare(QStringLiteral("crown-merge"), tools.claude));
        const MergeProject &project = scene.project;
        // Declared after the scene, so it is destroyed first, while the scene's server still
        // exists.
        MergingHost host;
        useBuiltBridge(host.manager, scene.server);
        InstalledWindows windows({&host});
        scene.managed.configure(host.manager);

        const QUuid crownId = QUuid::createUuid();
        Session *worker = host.manager.addSession(QStringLiteral("Wren"));
        // The link is made by id before the crown's session is created under that same id just
        // below.
        worker->setParentOrchestratorId(crownId);
        worker->setWorktreePath(project.worktree);
        // Kept apart from the pointer because the clean-up removes this session; the last check
        // looks it up by id instead of touching the pointer.
        const QUuid workerId = worker->id();

        Session *crown =
            host.manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), MergeScene::crownOptions(crownId));
        QVERIFY(crown);
        AgentTerminalView *view = crown->terminalView();
        // Takes the termination handler off before ending the process, so the stop at the end of
        // the test does not call it. As the last guard declared, it runs before the host and the
        // scene go.
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });

        QTRY_VERIFY2_WITH_TIMEOUT(scene.model.scriptedRequests().size() >= 2, qPrintable(view->currentScreenText()),
                                  180000);
        const QString result = scene.mergeResult();
        const QJsonObject reply = QJsonDocument::fromJson(result.toUtf8()).object();
        QVERIFY2(reply["merged"].toBool(), qPrintable(result));
        QCOMPARE(reply["branch"].toString(), QStringLiteral("quorvane/feature"));
        QCOMPARE(host.reviews, 1);
        // Two parents mean that HEAD is a merge commit and that the branch was not simply
        // fast-forwarded.
        QCOMPARE(project.headParents(), 2);
        QCOMPARE(reply["cleanup"].toObject(),
                 (QJsonObject{{"removed", true}, {"worktree_removed", true}, {"branch_deleted", true}}));
        QVERIFY(!QFileInfo::exists(project.worktree));
        QVERIFY(!project.hasBranch(project.branch));
        QVERIFY(!host.manager.sessionWithId(workerId));
    }

    // The crown of a real project window: its request parks as the window's pill; a click
    // on the pill and one on "Just Merge" merge the branch and keep its worktree.
    void pillThenJustMergeInTheWindow()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MergeScene scene;
        QVERIFY(scene.prepare(QStringLiteral("crown-merge-window"), tools.claude));
        const MergeProject &project = scene.project;
        // The test needs the request to wait for the owner's clicks, so the setting is written
        // here and not left to whatever is stored.
        UserDefaults::standard().setValue(QStringLiteral("quorvane.merge.autoConfirm"), false);

        // Declared before the controller, whose session manager is given a pointer to it, so that
        // it outlives the manager.
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("crown-merge-window-config")));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setPersistence(&persistence);
        scene.managed.configure(*manager);
        InstalledWindows windows({&controller});
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();

        // The crown's arguments as the application's wiring makes them, with the built
        // application as the bridge; a launch banner marks them complete.
        const QUuid crownId = QUuid::createUuid();
        // The spec must carry the id that the session options get below, since both describe the
        // same crown.
        std::optional<CrownSpec> spec = OrchestratorConfig::crownSpec(crownId, scene.server);
        QVERIFY(spec);
        // Has to be set before crownLaunchArgs is called, as the arguments are built from the spec
        // and a later change would not reach them.
        spec->bridgeCommand = QStringLiteral(QRVN_APP_EXECUTABLE);
        const auto claude = AgentRegistry::provider(QStringLiteral("claude"));
        const std::optional<QStringList> crownArgs = claude->crownLaunchArgs(*spec);
        QVERIFY(crownArgs);
        SessionManager::CreateOptions crownOptions = MergeScene::crownOptions(crownId);
        crownOptions.launchArgs = *crownArgs;
        crownOptions.launchBanner = QStringLiteral("crown with the built bridge");
        Session *crown = manager->createSession(claude, crownOptions);
        QVERIFY(crown);
        AgentTerminalView *view = crown->terminalView();
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });

        QRVNDiffReviewPanel *panel = controller.diffReview();
        // The pill is the first sign that the request has come through the bridge to this window.
        // When it does not show, the terminal's text is reported, as it shows where the tool
        // stopped.
        QTRY_VERIFY2_WITH_TIMEOUT(panel->pill()->isVisible(), qPrintable(view->currentScreenText()), 180000);
        QCOMPARE(panel->parentWidget(), window);
        QCOMPARE(panel->presentation(), QRVNDiffReviewPanel::Presentation::minimized);
        QCOMPARE(panel->pending()->branch, project.branch);
        QCOMPARE(scene.model.scriptedRequests().size(), 1); // the tool call waits for the owner
        QTest::mouseClick(panel->pill(), Qt::LeftButton);
        QVERIFY(panel->chrome()->isVisible());
        // The owner merges what the diff showed: the buttons come alive with it.
        QTRY_VERIFY_WITH_TIMEOUT(panel->justMergeButton()->isEnabled(), 60000);
        QVERIFY(panel->diffText().contains(QStringLiteral("feature.txt")));
        QTest::mouseClick(panel->justMergeButton(), Qt::LeftButton);

        QTRY_VERIFY2_WITH_TIMEOUT(scene.model.scriptedRequests().size() >= 2, qPrintable(view->currentScreenText()),
                                  180000);
        const QString result = scene.mergeResult();
        const QJsonObject reply = QJsonDocument::fromJson(result.toUtf8()).object();
        QVERIFY2(reply["merged"].toBool(), qPrintable(result));
        QCOMPARE(reply["branch"].toString(), QStringLiteral("quorvane/feature"));
        // The reply to "Just Merge" has no "cleanup" entry at all, unlike the first test's, where
        // it lists what was removed.
        QVERIFY(!reply.contains("cleanup"));
        QCOMPARE(project.headParents(), 2);
        QVERIFY(panel->isHidden());
        // The merge is in, but the worktree and branch must still be there: this is what sets this
        // button apart from merging with clean-up.
        QVERIFY(QFileInfo::exists(project.worktree));
        QVERIFY(project.hasBranch(project.branch));
    }
};

QRVN_TEST(CrownMergeEndToEndTest)
} // namespace TestFile_CrownMergeEndToEndTest

#include "CrownMergeEndToEndTest.moc"
