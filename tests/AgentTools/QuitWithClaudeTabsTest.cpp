/*
 * Runs four real Claude Code tabs twice against a scripted model server. The first run gives three
 * of the tabs a word to remember, waits until their ids and transcripts exist, saves the sessions
 * and only then ends the processes. The second run restores the tabs from the same persistence
 * object and asks each one which word it was. The requests recorded by the server show which
 * conversation a tab carried, so the check rests on what the model received. The test is skipped
 * when the tools are not installed.
 */
#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Agent/Providers/AgentRegistry.h"
#include "GitRepoFixture.h"
#include "Agent/Providers/AgentSessionResume.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "ManagedClaude.h"
#include "OrchestrationTestHosts.h"
#include "SessionPersistence.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_QuitWithClaudeTabsTest {
using ManagedTabs::converse;
using ManagedTabs::stopAll;

// Quitting with Claude Code tabs in every state (idle, waiting for the model, never
// prompted, in a worktree) as the application does it, the tabs saved and then their
// processes ended, and starting again: each tab comes back in its place, folder and name
// with its own conversation; a tab that never got a prompt starts a conversation of its
// own, not another tab's.
class QuitWithClaudeTabsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void eachTabComesBackToItsOwnConversation()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Noted apple.")));
        server.addReply(ModelReply::say(QStringLiteral("Noted quince.")));
        // Ten minutes (600000 ms) is far longer than the waits below, so the tab that gets this
        // reply is still mid-turn when the sessions are saved. The script is used in order, so the
        // prompts below must be sent in the order apple, quince, pear.
        server.addReply(ModelReply::say(QStringLiteral("Thinking about pear...")).delayed(600000));
        // One answer for each of the four restored tabs, used up by the questions of the second
        // run.
        for (int i = 0; i < 4; ++i)
            server.addReply(ModelReply::say(QStringLiteral("Answer %1.").arg(i)));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("quit-tabs"), server.baseUrl(), tools.claude));
        ToolFiles::HomeSwitch home(claude.launch.home);
        ApplicationRuns runs(claude, QStringLiteral("quit-tabs-config"));
        const QString repo = claude.launch.projectDir;
        const QString worktree = repo + QStringLiteral("/.quorvane/worktrees/w");
        // The commit has to come before the worktree, because the new branch w needs a commit to
        // start from.
        QVERIFY(GitRepoFixture::git(repo, {"init", "-q"}).exitCode == 0
                && GitRepoFixture::writeFile(repo + QStringLiteral("/a.txt"), "a\n")
                && GitRepoFixture::commitAll(repo, QStringLiteral("first"))
                && GitRepoFixture::git(repo, {"worktree", "add", "-q", "-b", "w", worktree}).exitCode == 0);
        const auto provider = AgentRegistry::provider(QStringLiteral("claude"));
        const QStringList names{QStringLiteral("idle"), QStringLiteral("mid-turn"), QStringLiteral("never asked"),
                                QStringLiteral("in a worktree")};
        // The tab that was never asked gets no entry, which lets the last check compare its new id
        // with the ids of all the others.
        QHash<QString, QString> conversations; // name -> conversation id
        {
            SessionManager &manager = runs.start(runs.first);
            // Runs when this block ends, after saveSessions, so the tabs are saved while their
            // processes are still alive.
            auto stop = qScopeGuard([&manager] { stopAll(manager); });
            QList<Session *> tabs;
            for (const QString &name : names) {
                SessionManager::CreateOptions options;
                options.name = name;
                if (name == names[3])
                    options.worktreePath = worktree;
                tabs << manager.createSession(provider, options);
                QVERIFY(tabs.last());
            }
            QCOMPARE(converse(server, tabs[0], QStringLiteral("Remember apple-11aa")), QString());
            QCOMPARE(converse(server, tabs[3], QStringLiteral("Remember quince-33cc")), QString());
            // Asked last, out of tab order, so that the delayed third reply falls to the mid-turn
            // tab.
            QCOMPARE(converse(server, tabs[1], QStringLiteral("Remember pear-22bb")), QString());
            // The never-asked tab is left out here, as it has had no prompt; the other ids must
            // exist before they are dereferenced below.
            QTRY_VERIFY_WITH_TIMEOUT(tabs[0]->agentSessionID() && tabs[1]->agentSessionID() && tabs[3]->agentSessionID(),
                                     60000);
            QTRY_VERIFY_WITH_TIMEOUT(tabs[2]->state() == SessionState::userInput, 60000);
            // What a restore looks for: each asked tab's first message in its transcript.
            for (Session *asked : {tabs[0], tabs[1], tabs[3]})
                QTRY_VERIFY_WITH_TIMEOUT(asked->agentTranscriptPath()
                                             && ClaudeTranscriptLocator::hasConversationInTranscript(
                                                 *asked->agentTranscriptPath()),
                                         60000);
            // Still waiting for the model: the model was asked before the tab's screen said
            // so, and on a loaded machine the state can follow a moment later.
            QTRY_VERIFY_WITH_TIMEOUT(sessionStateIsBusy(tabs[1]->state()), 60000);
            conversations.insert(names[0], *tabs[0]->agentSessionID());
            conversations.insert(names[1], *tabs[1]->agentSessionID());
            conversations.insert(names[3], *tabs[3]->agentSessionID());
            runs.persistence.saveSessions(manager);
        }

        SessionManager &manager = runs.start(runs.second);
        auto stop = qScopeGuard([&manager] { stopAll(manager); });
        runs.persistence.restoreSessions(claude.launch.projectDir, &manager, {});
        QCOMPARE(manager.sessions().size(), 4);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(manager.sessions().at(i)->name(), names[i]);
        QCOMPARE(manager.sessions().at(3)->worktreePath(), std::optional<QString>(worktree));
        // The never-asked tab has no word here, so the loop below demands that its request
        // mentions none of the three.
        const QHash<QString, QString> words{{names[0], QStringLiteral("apple-11aa")},
                                            {names[1], QStringLiteral("pear-22bb")},
                                            {names[3], QStringLiteral("quince-33cc")}};
        for (Session *tab : manager.sessions()) {
            QCOMPARE(converse(server, tab, QStringLiteral("Which word was it?")), QString());
            // The tabs are asked one at a time, so the last scripted request belongs to the tab
            // just asked.
            const RecordedRequest asked = server.scriptedRequests().last();
            // The equality checks both directions: for "idle" the request must mention apple-11aa
            // and must not mention pear-22bb or quince-33cc.
            for (auto it = words.cbegin(); it != words.cend(); ++it)
                QVERIFY2(asked.mentions(it.value()) == (it.key() == tab->name()), qPrintable(tab->name() + " " + it.value()));
        }
        // The id can arrive after the first prompt, and it is dereferenced in the last check, so
        // it is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(manager.sessions().at(2)->agentSessionID(), 30000);
        QCOMPARE(manager.sessions().at(0)->agentSessionID(), std::optional<QString>(conversations.value(names[0])));
        QCOMPARE(manager.sessions().at(1)->agentSessionID(), std::optional<QString>(conversations.value(names[1])));
        QCOMPARE(manager.sessions().at(3)->agentSessionID(), std::optional<QString>(conversations.value(names[3])));
        QVERIFY(!conversations.values().contains(*manager.sessions().at(2)->agentSessionID()));
    }
};

QRVN_TEST(QuitWithClaudeTabsTest)
} // namespace TestFile_QuitWithClaudeTabsTest

#include "QuitWithClaudeTabsTest.moc"
