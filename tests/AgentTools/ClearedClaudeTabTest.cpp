#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/AgentSessionResume.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "OrchestrationTestHosts.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ClearedClaudeTabTest {
using ManagedTabs::converse;
using ManagedTabs::stopAll;

namespace {
// What another Claude Code tab of a subscription account leaves on a status-line tick:
// its document carries the account's limits, which reach every Claude tab's watcher.
bool writeOtherTabsTick()
{
    const QString document = ClaudeStatusLine::statusDirectory() + QLatin1Char('/')
                             + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                             + QStringLiteral(".json");
    QFile file(document + QStringLiteral(".tmp"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(R"({"session_id":"0f0f0f0f-0000-4000-8000-000000000001",)"
               R"("rate_limits":{"five_hour":{"used_percentage":12,"resets_at":1897547590}}})"
               "\n");
    file.close();
    return QFile::rename(document + QStringLiteral(".tmp"), document);
}

// Until the tab's own status document has not changed for three seconds.
bool statusLineQuiet(const QUuid &tab)
{
    const QString document = ClaudeStatusLine::statusFilePath(tab);
    QDateTime last = QFileInfo(document).lastModified();
    QElapsedTimer still;
    still.start();
    return QTest::qWaitFor(
        [&] {
            const QDateTime now = QFileInfo(document).lastModified();
            if (now != last) {
                last = now;
                still.restart();
            }
            return still.elapsed() >= 3000;
        },
        60000);
}

}

// A tab whose conversation the owner cleared goes on with the new one: the restore must
// bring back what came after the /clear, not the conversation left behind, also after
// the account's limits reached the tab and its transcript watcher spoke again.
class ClearedClaudeTabTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void restoredTabFollowsTheConversationAfterClear()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Noted fig.")));
        server.addReply(ModelReply::say(QStringLiteral("Noted kiwi.")));
        server.addReply(ModelReply::say(QStringLiteral("It was kiwi.")));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("cleared-tab"), server.baseUrl(), tools.claude));
        ToolFiles::HomeSwitch home(claude.launch.home);
        ApplicationRuns runs(claude, QStringLiteral("cleared-tab-config"));
        QString cleared;
        {
            SessionManager &manager = runs.start(runs.first);
            auto stop = qScopeGuard([&manager] { stopAll(manager); });
            SessionManager::CreateOptions options;
            options.name = QStringLiteral("cleared");
            Session *tab = manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), options);
            QVERIFY(tab);
            QCOMPARE(converse(server, tab, QStringLiteral("Remember fig-1a2b")), QString());
            QTRY_VERIFY_WITH_TIMEOUT(tab->agentSessionID(), 30000);
            cleared = *tab->agentSessionID();
            QTRY_VERIFY_WITH_TIMEOUT(tab->state() == SessionState::userInput, 60000);
            tab->sendText(QStringLiteral("/clear"), true);
            QCOMPARE(converse(server, tab, QStringLiteral("Remember kiwi-3c4d")), QString());
            QTRY_VERIFY2_WITH_TIMEOUT(tab->agentSessionID() != cleared, qPrintable(tab->terminalView()->currentScreenText()),
                                      60000);
            const QString current = *tab->agentSessionID();
            QTRY_VERIFY_WITH_TIMEOUT(ToolFiles::readAll(tab->agentTranscriptPath().value_or(QString()))
                                         .contains(QStringLiteral("Noted kiwi.")),
                                     60000);

            // The tab has finished its turn and its status line has gone quiet; then another
            // tab ticks.
            QTRY_VERIFY_WITH_TIMEOUT(tab->state() == SessionState::userInput, 60000);
            QVERIFY(statusLineQuiet(tab->id()));
            QVERIFY(writeOtherTabsTick());
            QTRY_VERIFY_WITH_TIMEOUT(tab->limits(), 30000);
            QTest::qWait(1000); // the watcher's snapshot with those limits is on its way
            QCOMPARE(tab->agentSessionID(), std::optional<QString>(current));
            QCOMPARE(QFileInfo(tab->agentTranscriptPath().value_or(QString())).completeBaseName(), current);
            runs.persistence.saveSessions(manager);
        }

        SessionManager &manager = runs.start(runs.second);
        auto stop = qScopeGuard([&manager] { stopAll(manager); });
        runs.persistence.restoreSessions(claude.launch.projectDir, &manager, {});
        QCOMPARE(manager.sessions().size(), 1);
        Session *tab = manager.sessions().first();
        QVERIFY(tab->agentSessionID() != cleared);
        QCOMPARE(converse(server, tab, QStringLiteral("Which word was it?")), QString());
        const RecordedRequest asked = server.scriptedRequests().last();
        QVERIFY(asked.mentions(QStringLiteral("kiwi-3c4d")));
        QVERIFY(!asked.mentions(QStringLiteral("fig-1a2b")));
    }
};

QRVN_TEST(ClearedClaudeTabTest)
} // namespace TestFile_ClearedClaudeTabTest

#include "ClearedClaudeTabTest.moc"
