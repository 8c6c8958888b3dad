/*
 * Runs two tabs of the real Claude Code in one project folder against a scripted model server, in
 * two phases. First the tabs tell the model a different word in turn, their ids, transcripts and
 * token counts are compared, and the sessions are saved. Then a new manager restores them and asks
 * for the word, and the recorded request shows which history went along. The map from conversation
 * id to word, the persistence object and the tool's home outlive the first manager and link the
 * phases.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/AgentSessionResume.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SharedFolderClaudeTabsTest {
using ManagedTabs::converse;
using ManagedTabs::stopAll;

// Two Claude Code tabs of one folder: each follows its own conversation (usage, id,
// transcript), and a restore resumes each its own, never one conversation in both.
class SharedFolderClaudeTabsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void eachTabKeepsItsOwnConversation()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        // Queued in the order of the turns below: first tab, second tab, first tab again.
        server.addReply(ModelReply::say(QStringLiteral("Noted apple.")));
        server.addReply(ModelReply::say(QStringLiteral("Noted pear.")));
        server.addReply(ModelReply::say(QStringLiteral("Apple again.")));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("shared-folder"), server.baseUrl(), tools.claude));
        // Declared ahead of both managers, so it is destroyed after them and the switched home
        // covers the restore too.
        ToolFiles::HomeSwitch home(claude.launch.home);
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("shared-folder-config")));
        persistence.setSessionResume(AgentSessionResume({{"claude", claude.launch.home + "/.claude/projects"}},
                                                        [](const AgentProvider &) { return QSet<QString>{}; }));
        QHash<QString, QString> words; // conversation id -> the word its tab was told

        {
            SessionManager manager;
            claude.configure(manager);
            // Runs before the manager is destroyed, also when a failed check returns early.
            auto stop = qScopeGuard([&manager] { stopAll(manager); });
            const auto provider = AgentRegistry::provider(QStringLiteral("claude"));
            SessionManager::CreateOptions first;
            first.name = QStringLiteral("first");
            Session *a = manager.createSession(provider, first);
            SessionManager::CreateOptions second;
            second.name = QStringLiteral("second");
            Session *b = manager.createSession(provider, second);
            QVERIFY(a && b);

            QCOMPARE(converse(server, a, QStringLiteral("Remember apple-5a1e")), QString());
            // The id must be there before it is dereferenced below, and the first tab has found
            // its conversation before the second one starts to talk.
            QTRY_VERIFY_WITH_TIMEOUT(a->agentSessionID() && a->tokensIn() > 0, 30000);
            QCOMPARE(converse(server, b, QStringLiteral("Remember pear-9b2f")), QString());
            QTRY_VERIFY_WITH_TIMEOUT(b->agentSessionID() && b->tokensIn() > 0, 30000);
            // The first tab wrote last before the second did: a watcher that follows the
            // newest transcript of the folder would now show the second's in both.
            QCOMPARE(converse(server, a, QStringLiteral("Say apple once more")), QString());
            // Leaves a wrong switch time to happen; checked at once, the ids could still look
            // right.
            QTest::qWait(4000);

            QVERIFY(*a->agentSessionID() != *b->agentSessionID());
            for (Session *session : {a, b}) {
                // A missing path becomes an empty name and fails the comparison instead of
                // dereferencing an empty optional.
                const QString transcript = session->agentTranscriptPath().value_or(QString());
                QCOMPARE(QFileInfo(transcript).completeBaseName(), *session->agentSessionID());
            }
            QVERIFY(ToolFiles::readAll(*a->agentTranscriptPath()).contains(QStringLiteral("apple-5a1e")));
            QVERIFY(!ToolFiles::readAll(*a->agentTranscriptPath()).contains(QStringLiteral("pear-9b2f")));
            QVERIFY(ToolFiles::readAll(*b->agentTranscriptPath()).contains(QStringLiteral("pear-9b2f")));
            QVERIFY(!ToolFiles::readAll(*b->agentTranscriptPath()).contains(QStringLiteral("apple-5a1e")));
            // Usage is each tab's own: two replies in the first, one in the second.
            QTRY_COMPARE_WITH_TIMEOUT(b->tokensIn(), qint64(ScriptedModelServer::inputTokensPerReply), 20000);
            // An exact match: three times the figure here would mean the second tab's reply was
            // counted too.
            QTRY_COMPARE_WITH_TIMEOUT(a->tokensIn(), qint64(2 * ScriptedModelServer::inputTokensPerReply), 20000);
            // Keyed by conversation id because the Session pointers do not outlive this block.
            words.insert(*a->agentSessionID(), QStringLiteral("apple-5a1e"));
            words.insert(*b->agentSessionID(), QStringLiteral("pear-9b2f"));

            persistence.saveSessions(manager);
        }

        // Restored, each tab resumes its own conversation, under its own id.
        server.addReply(ModelReply::say(QStringLiteral("It was apple.")));
        // Which restored tab gets which reply does not matter: the checks read the request, not
        // the answer.
        server.addReply(ModelReply::say(QStringLiteral("It was pear.")));
        SessionManager manager;
        claude.configure(manager);
        auto stop = qScopeGuard([&manager] { stopAll(manager); });
        bool completed = false;
        persistence.restoreSessions(claude.launch.projectDir, &manager, [&] { completed = true; });
        // Checked without waiting, so the callback has to run before restoreSessions returns.
        QVERIFY(completed);
        QCOMPARE(manager.sessions().size(), 2);
        for (Session *session : manager.sessions()) {
            QVERIFY(session->agentSessionID());
            // An id not seen in the first phase gives an empty word, so a tab that began a new
            // conversation fails here.
            const QString own = words.value(*session->agentSessionID());
            QVERIFY2(!own.isEmpty(), qPrintable(*session->agentSessionID()));
            const QString other = own.startsWith(QLatin1String("apple")) ? QStringLiteral("pear-9b2f")
                                                                         : QStringLiteral("apple-5a1e");
            // The question names neither word, so a word found in the request must come from the
            // resumed history.
            QCOMPARE(converse(server, session, QStringLiteral("Which word was it?")), QString());
            // The tabs are asked one after the other, so the last request belongs to this one.
            const RecordedRequest asked = server.scriptedRequests().last();
            QVERIFY2(asked.mentions(own), qPrintable(own));
            QVERIFY2(!asked.mentions(other), qPrintable(other));
            // Resuming keeps the conversation's id and file.
            QTRY_VERIFY_WITH_TIMEOUT(ToolFiles::readAll(claude.launch.home + QStringLiteral("/.claude/projects/")
                                                        + AgentToolHome::claudeProjectFolderName(claude.launch.projectDir)
                                                        + QLatin1Char('/') + *session->agentSessionID()
                                                        + QStringLiteral(".jsonl"))
                                         .contains(QStringLiteral("Which word was it?")),
                                     30000);
        }
    }
};

QRVN_TEST(SharedFolderClaudeTabsTest)
} // namespace TestFile_SharedFolderClaudeTabsTest

#include "SharedFolderClaudeTabsTest.moc"
