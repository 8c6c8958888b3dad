/*
 * Has a real Claude Code hold a short conversation with a scripted model server, saves session
 * records that describe it as a dead crown with one worker, then restores them and reads what the
 * new process sends. The scripted replies are used in order: the first ends the old conversation,
 * the second answers the revived crown. So request 0 belongs to the old crown and request 1 to the
 * new one, and the checks at the end rest on that numbering.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "ManagedClaude.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ColdCrownClaudeTest {
using ManagedTabs::stopAll;

// A crown of real Claude Code that died while its worker lived is revived cold at the
// next start: the new Claude Code's first request carries the recap of the old crown's
// transcript and its worker under the id the worker came back with, and the worker's
// link to the crown holds.
class ColdCrownClaudeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void deadCrownComesBackColdWithItsWorker()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Planned the fig release.")));
        server.addReply(ModelReply::say(QStringLiteral("Where we stopped: the fig release.")));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("cold-crown"), server.baseUrl(), tools.claude));
        // Switched before the first conversation and held until the test ends, so the old crown
        // and the restore run with the same home.
        ToolFiles::HomeSwitch home(claude.launch.home);
        const QString transcript = claude.converse(tools.claude, QStringLiteral("Plan the fig-9d9d release"));
        QVERIFY(!transcript.isEmpty());
        ApplicationRuns runs(claude, QStringLiteral("cold-crown-config"));

        const QString crownTab = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QString workerTab = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        SessionPersistence::SavedSession worker;
        worker.name = QStringLiteral("fig worker");
        worker.agentType = QStringLiteral("claude");
        worker.role = QStringLiteral("plain");
        worker.tabID = workerTab;
        // The link is by tab id, which is why both ids are made before either record is filled in.
        worker.parentOrchestratorID = crownTab;
        SessionPersistence::SavedSession crown;
        crown.name = QStringLiteral("crown");
        crown.agentType = QStringLiteral("claude");
        crown.role = QStringLiteral("orchestrator");
        crown.isOrchestrator = true;
        // Only the crown's record says it exited; the worker's leaves the flag at its default.
        crown.exited = true;
        crown.tabID = crownTab;
        // The session id is the transcript's file name without its last suffix: "abc.jsonl" gives
        // "abc".
        crown.agentSessionID = QFileInfo(transcript).completeBaseName();
        crown.transcriptPath = transcript;
        // The crown is written first, and the checks below expect that order back: crown at index
        // 0, worker at index 1.
        runs.persistence.write({claude.launch.projectDir, {crown, worker}});

        SessionManager &manager = runs.start(runs.second);
        auto stop = qScopeGuard([&manager] { stopAll(manager); });
        bool completed = false;
        // The callback marks the end of the restore, so the sessions are not counted before it has
        // run.
        runs.persistence.restoreSessions(claude.launch.projectDir, &manager, [&] { completed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(completed, 60000);
        QCOMPARE(manager.sessions().size(), 2);
        Session *revived = manager.sessions().at(0);
        Session *back = manager.sessions().at(1);
        QCOMPARE(revived->name(), QStringLiteral("crown"));
        QCOMPARE(revived->id(), QUuid::fromString(crownTab));
        QCOMPARE(revived->role(), SessionRole::orchestrator);
        QCOMPARE(back->parentOrchestratorId(), std::optional<QUuid>(QUuid::fromString(crownTab)));

        // The old conversation already made one request, so a count of 2 means the revived crown
        // has sent its first.
        QTRY_VERIFY2_WITH_TIMEOUT(server.scriptedRequests().size() == 2, qPrintable(revived->terminalView()->currentScreenText()),
                                  120000);
        const QString first = MessagesApiServer::lastUserText(server.scriptedRequests().at(1));
        QVERIFY2(first.contains(QStringLiteral("[quorvane] ")), qPrintable(first.left(3000)));
        QVERIFY2(first.contains(QStringLiteral("- fig worker (session_id: ") + workerTab + QLatin1Char(')')),
                 qPrintable(first));
        // A resumed conversation would send the old prompt again. Its absence shows that the crown
        // started afresh and knows the past only through the recap.
        QVERIFY(!server.scriptedRequests().at(1).mentions(QStringLiteral("Plan the fig-9d9d release")));
        // The revived crown's own conversation is saved for the next start.
        QTRY_VERIFY_WITH_TIMEOUT(revived->agentSessionID() && *revived->agentSessionID() != crown.agentSessionID, 60000);
    }
};

QRVN_TEST(ColdCrownClaudeTest)
} // namespace TestFile_ColdCrownClaudeTest

#include "ColdCrownClaudeTest.moc"
