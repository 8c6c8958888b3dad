/*
 * The test first holds a real print-mode conversation, then opens the application's window and
 * resumes that conversation as a crown. The transcript file links the two halves: its base name is
 * the conversation id, which must show up in the picker and then on the crown's session. The
 * transcript copy, the journal entry and the stubbed agent probe have to be in place before the
 * pane is asked for a new orchestrator. The proof is in the model's last recorded question, which
 * must contain both sides of the earlier exchange.
 */
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "CrownSessionJournal.h"
#include "CrownSessionPickerOverlay.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/UserDefaults.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_CrownedClaudeResumeTest {
// Crowning a project offers the crown conversations real Claude Code wrote; the one the
// owner picks with the keyboard is continued, and the model receives its earlier turns.
// Also one begun with a pasted log, which the tool writes twice before the rest of the
// conversation, so that its message lies past the head of the transcript.
class CrownedClaudeResumeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pickedConversationContinues_data()
    {
        QTest::addColumn<int>("pastedLines");
        // With zero lines withPastedLog returns the opening line unchanged.
        QTest::newRow("short prompt") << 0;
        // A log line with a four-digit number is 56 bytes, so 2600 lines come to about 144 KB and
        // the 5600 of the next row to about 312 KB.
        QTest::newRow("pasted build log of 140 KB") << 2600;
        QTest::newRow("pasted build log of 300 KB") << 5600;
    }
    void pickedConversationContinues()
    {
        QFETCH(int, pastedLines);
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        MessagesApiServer server;
        QVERIFY(server.start());
        // The first reply answers the print-mode run and is looked for again at the end, as the
        // model's side of the resumed history.
        server.addReply(ModelReply::say(QStringLiteral("Noted the word.")));
        server.addReply(ModelReply::say(QStringLiteral("It was damson.")));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("crown-resume-project"), server.baseUrl(), tools.claude));
        const QString prompt = ManagedClaude::withPastedLog(QStringLiteral("Remember the word damson-7c2e"), pastedLines);
        // Returns after the tool has exited, so the transcript is no longer being written when it
        // is copied below.
        const QString transcript = claude.converse(tools.claude, prompt);
        QVERIFY(!transcript.isEmpty());
        const QString conversation = QFileInfo(transcript).completeBaseName();
        // The history reads the owner's transcripts; the tool resumes from its own home.
        const QString folder = ClaudeTranscriptLocator::projectsRoot() + QLatin1Char('/')
                               + ClaudeTranscriptLocator::folderName(claude.launch.projectDir);
        QVERIFY(QDir().mkpath(folder));
        // The file name is kept because it carries the conversation id.
        QVERIFY(QFile::copy(transcript, folder + QLatin1Char('/') + QFileInfo(transcript).fileName()));
        CrownSessionJournal().record(conversation, claude.launch.projectDir, QDateTime::currentDateTimeUtc());

        QRVNWindowController controller;
        claude.configure(*controller.sessionManager());
        // The probe is replaced by a function that starts no process: Claude is reported as found
        // with version 1.0 and the other agents as not found.
        InstalledAgentsCache installed(15, [](const InstalledAgentsCache::Agents &agents) {
            AgentVersionProbe::Outcomes outcomes;
            for (const auto &agent : agents)
                outcomes.insert(agent->id(), {agent->id() == QLatin1String("claude"), QStringLiteral("1.0")});
            return outcomes;
        });
        bool probed = false;
        // The result is announced through the callback, so the test waits for it before the pane
        // is given the cache.
        installed.refresh(AgentRegistry::all(), [&probed] { probed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(probed, 30000);
        QRVNTerminalPane *pane = controller.terminalPane();
        pane->setInstalledAgentsCache(&installed);
        QRVNTerminalPane::CrownSteps steps;
        // The optional holds an empty set, which is a definite answer that no session is live, and
        // not a missing one.
        steps.liveSessionIDs = [](const AgentProvider &) { return std::optional<QSet<QString>>(QSet<QString>{}); };
        pane->setCrownSteps(steps);
        controller.window()->show();

        pane->newOrchestratorSession(QStringLiteral("claude"));
        CrownSessionPickerOverlay *picker = controller.crownSessionPicker();
        // Both conditions are awaited, as the picker being visible does not by itself mean that
        // its entries are filled in.
        QTRY_VERIFY_WITH_TIMEOUT(!picker->isHidden() && !picker->entries.isEmpty(), 90000);
        QCOMPARE(picker->entries.first().sessionID, conversation);
        // The expected title is built from the whole prompt, log included, so a title taken from
        // any other message of the transcript would not match.
        QCOMPARE(picker->entries.first().title, CrownSessionHistoryBuilder::title(prompt));
        // One step down and Return must choose entries.first(). The check of agentSessionID below
        // confirms that it did.
        QTest::keyClick(picker, Qt::Key_Down);
        QTest::keyClick(picker, Qt::Key_Return);

        Session *crown = nullptr;
        // newOrchestratorSession hands back no session here, so the crown is found by its role.
        for (Session *session : controller.sessionManager()->sessions()) {
            if (session->role() == SessionRole::orchestrator)
                crown = session;
        }
        QVERIFY(crown);
        QCOMPARE(crown->agentSessionID(), std::optional<QString>(conversation));
        AgentTerminalView *view = crown->terminalView();
        QVERIFY(view);
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });
        // The question is sent only when the session reports that it takes input, so that it is
        // not typed into a tool still starting up.
        QTRY_VERIFY2_WITH_TIMEOUT(crown->state() == SessionState::userInput, qPrintable(view->currentScreenText()),
                                  90000);
        crown->sendText(QStringLiteral("Which word was it?"), true);
        // The crown may open with a prompt of its own: look for the request that asks.
        const auto asked = [&server]() -> std::optional<RecordedRequest> {
            for (const RecordedRequest &request : server.scriptedRequests()) {
                if (MessagesApiServer::lastUserText(request) == QLatin1String("Which word was it?"))
                    return request;
            }
            return std::nullopt;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(asked().has_value(), qPrintable(view->currentScreenText()), 90000);
        const RecordedRequest next = *asked();
        // The new question holds neither of these texts, so finding the old prompt and the old
        // reply shows that the history was sent along.
        QVERIFY(next.mentions(QStringLiteral("Remember the word damson-7c2e")));
        QVERIFY(next.mentions(QStringLiteral("Noted the word.")));
    }
};

QRVN_TEST(CrownedClaudeResumeTest)
} // namespace TestFile_CrownedClaudeResumeTest

#include "CrownedClaudeResumeTest.moc"
