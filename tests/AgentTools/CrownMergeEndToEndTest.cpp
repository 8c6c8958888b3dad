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
#include "TestHome.h"
#include "TestRegistry.h"

#include <QPushButton>
#include <QtTest>

namespace {
// The owner's review as the panel runs it: the real merge, answered "merge and clean up".
class MergingHost : public RecordingHost
{
public:
    int reviews = 0;
    // When set, the review parks in this real panel and waits for the test's clicks.
    QRVNDiffReviewPanel *panel = nullptr;
    void presentAgentMergeReview(const QString &worktree, const QString &branch, const QString &root,
                                 std::function<void(const ReviewOutcome &)> completion) override
    {
        ++reviews;
        if (panel) {
            panel->present(worktree, branch, root, true, std::move(completion));
            return;
        }
        MainQueue::async([=] {
            const QJsonObject merged =
                OrchestrationService::performMerge(branch, QStringLiteral("main"), root, SystemGitRunner());
            completion(merged["merged"].toBool() ? ReviewOutcome::merged(merged["output"].toString(), true)
                                                 : ReviewOutcome::failed(merged["output"].toString()));
        });
    }
};
} // namespace

// A crowned Claude Code asks for a merge by the worker's bare name; the owner merges with
// clean-up and the tool result the model receives says so.
class CrownMergeEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void crownedClaudeMergesAWorker_data()
    {
        QTest::addColumn<bool>("throughPanel");
        QTest::newRow("merge and clean up") << false;
        QTest::newRow("pill, then Just Merge") << true;
    }
    void crownedClaudeMergesAWorker()
    {
        QFETCH(bool, throughPanel);
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer model;
        QVERIFY(model.start());
        ManagedClaude managed;
        QVERIFY(managed.prepare(QStringLiteral("crown-merge"), model.baseUrl(), tools.claude));
        MergeProject project;
        QVERIFY(project.makeAt(managed.launch.projectDir));

        OrchestrationServer server;
        server.start(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/orchestrator-merge-e2e.sock"));
        QVERIFY(server.isListening());
        MergingHost host;
        QWidget window;
        window.resize(1000, 700);
        if (throughPanel) {
            UserDefaults::standard().setValue(QStringLiteral("quorvane.merge.autoConfirm"), false);
            host.panel = new QRVNDiffReviewPanel(&window);
            host.panel->setGeometry(24, 40, 952, 600);
            window.show();
        }
        useBuiltBridge(host.manager, server);
        InstalledWindows windows({&host});
        managed.configure(host.manager);

        const QUuid crownId = QUuid::createUuid();
        Session *worker = host.manager.addSession(QStringLiteral("Wren"));
        worker->setParentOrchestratorId(crownId);
        worker->setWorktreePath(project.worktree);
        const QUuid workerId = worker->id();

        model.addReply(ModelReply::callTool(QStringLiteral("mcp__quorvane__merge"), QJsonObject{{"branch", "feature"}}));
        model.addReply(ModelReply::say(QStringLiteral("Merged.")));
        SessionManager::CreateOptions crownOptions;
        crownOptions.id = crownId;
        crownOptions.role = SessionRole::orchestrator;
        crownOptions.initialPrompt = QStringLiteral("Merge the feature worker");
        Session *crown = host.manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), crownOptions);
        QVERIFY(crown);
        AgentTerminalView *view = crown->terminalView();
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });

        if (throughPanel) {
            QTRY_VERIFY2_WITH_TIMEOUT(host.panel->pill()->isVisible(), qPrintable(view->currentScreenText()), 180000);
            QCOMPARE(model.scriptedRequests().size(), 1); // the tool call waits for the owner
            QTest::mouseClick(host.panel->pill(), Qt::LeftButton);
            QVERIFY(host.panel->chrome()->isVisible());
            QTest::mouseClick(host.panel->justMergeButton(), Qt::LeftButton);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(model.scriptedRequests().size() >= 2, qPrintable(view->currentScreenText()), 180000);
        const RecordedRequest after = model.scriptedRequests()[1];
        const QStringList ids = MessagesApiServer::toolUseIds(after);
        QVERIFY(!ids.isEmpty());
        const QString result = MessagesApiServer::toolResults(after).value(ids.last());
        const QJsonObject reply = QJsonDocument::fromJson(result.toUtf8()).object();
        QVERIFY2(reply["merged"].toBool(), qPrintable(result));
        QCOMPARE(reply["branch"].toString(), QStringLiteral("quorvane/feature"));
        QCOMPARE(host.reviews, 1);
        QCOMPARE(project.headParents(), 2);
        if (throughPanel) {
            QVERIFY(host.panel->isHidden());
            QVERIFY(QFileInfo::exists(project.worktree));
            QVERIFY(project.hasBranch(project.branch));
            return;
        }
        QCOMPARE(reply["cleanup"].toObject(),
                 (QJsonObject{{"removed", true}, {"worktree_removed", true}, {"branch_deleted", true}}));
        QVERIFY(!QFileInfo::exists(project.worktree));
        QVERIFY(!project.hasBranch(project.branch));
        QVERIFY(!host.manager.sessionWithId(workerId));
    }
};

QRVN_TEST(CrownMergeEndToEndTest)
#include "CrownMergeEndToEndTest.moc"
