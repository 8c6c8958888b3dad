/*
 * Holds one conversation outside the session manager, writes a saved tab that points to its
 * transcript, and restores it into a new manager. The scripted server takes two requests: one from
 * the first conversation and one from the restored tab. The second must carry the first prompt and
 * its answer, which shows that the tool really resumed. The shared persistence object is changed
 * for the test and set back at the end.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_RestoredClaudeResumeTest {
// A saved tab of real Claude Code comes back through the restore with its resume
// arguments: the model then receives the earlier turns together with the next prompt.
// Also when the first prompt was a pasted log, which the tool writes twice before the
// rest of the conversation.
class RestoredClaudeResumeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void restoredTabContinuesItsConversation_data()
    {
        QTest::addColumn<int>("pastedLines");
        // The number of log lines added to the prompt: 2600 lines for about 140 KB come to some 54
        // bytes a line.
        QTest::newRow("short prompt") << 0;
        QTest::newRow("pasted build log of 140 KB") << 2600;
    }
    void restoredTabContinuesItsConversation()
    {
        QFETCH(int, pastedLines);
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Noted the word.")));
        server.addReply(ModelReply::say(QStringLiteral("It was plum.")));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("resume-project"), server.baseUrl(), tools.claude));
        const QString prompt = ManagedClaude::withPastedLog(QStringLiteral("Remember the word plum-4f1c"), pastedLines);
        const QString transcript = claude.converse(tools.claude, prompt);
        QVERIFY(!transcript.isEmpty());
        // The transcript's file name without its suffix is the conversation id, so abc.jsonl would
        // give abc.
        const QString conversation = QFileInfo(transcript).completeBaseName();

        SessionPersistence::SavedSession saved;
        saved.name = QStringLiteral("Resumed");
        saved.agentType = QStringLiteral("claude");
        saved.role = QStringLiteral("plain");
        saved.exited = false;
        saved.agentSessionID = conversation;
        saved.transcriptPath = transcript;
        saved.tabID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        SessionPersistence &persistence = SessionPersistence::shared();
        persistence.write({claude.launch.projectDir, {saved}});
        // Transcripts are looked up under the test's own home, and the callback returns an empty
        // set for whichever provider it is given.
        persistence.setSessionResume(AgentSessionResume({{"claude", claude.launch.home + "/.claude/projects"}},
                                                        [](const AgentProvider &) { return QSet<QString>{}; }));
        // The persistence object is shared by the process, so a default resume is put back even
        // when a check below returns early.
        auto reset = qScopeGuard([&] { persistence.setSessionResume(AgentSessionResume()); });

        auto manager = std::make_unique<SessionManager>();
        claude.configure(*manager);
        bool completed = false;
        persistence.restoreSessions(claude.launch.projectDir, manager.get(), [&] { completed = true; });
        // Checked without waiting: the completion callback has to run before restoreSessions
        // returns.
        QVERIFY(completed);
        QCOMPARE(manager->sessions().size(), 1);
        Session *session = manager->sessions().first();
        QCOMPARE(session->agentSessionID(), std::optional<QString>(conversation));
        AgentTerminalView *view = session->terminalView();
        // Declared after the manager, so it ends the process while the view still exists.
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });
        QTRY_VERIFY2_WITH_TIMEOUT(session->state() == SessionState::userInput, qPrintable(view->currentScreenText()),
                                  90000);
        session->sendText(QStringLiteral("Which word was it?"), true);
        // The first of the two requests came from the conversation held before the restore, so the
        // restored tab's question is at index 1.
        QTRY_VERIFY2_WITH_TIMEOUT(server.scriptedRequests().size() == 2, qPrintable(view->currentScreenText()), 90000);
        const RecordedRequest next = server.scriptedRequests().at(1);
        QVERIFY(next.mentions(QStringLiteral("Remember the word plum-4f1c")));
        QVERIFY(next.mentions(QStringLiteral("Noted the word.")));
        // The last user text must be the bare question, so the earlier turns arrive as history and
        // not as part of the new prompt.
        QCOMPARE(MessagesApiServer::lastUserText(next), QStringLiteral("Which word was it?"));
    }
};

QRVN_TEST(RestoredClaudeResumeTest)
} // namespace TestFile_RestoredClaudeResumeTest

#include "RestoredClaudeResumeTest.moc"
