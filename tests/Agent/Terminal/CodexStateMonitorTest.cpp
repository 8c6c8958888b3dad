#include "Agent/Terminal/CodexStateMonitor.h"
#include "Agent/Watchers/TranscriptClaims.h"
#include "CodexRolloutFixture.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_CodexStateMonitorTest {

namespace {
using F = CodexRolloutFixture;

// Screens the installed Codex draws before its first prompt, as a terminal of 120
// columns shows them.
const char *const signInScreen = R"(
  Welcome to Codex, OpenAI's command-line coding agent

  Choose how you want to use Codex.

> 1. Sign in with ChatGPT
     Usage included with Plus, Pro, Business, and Enterprise plans

  2. Sign in with Device Code
     Sign in from another device with a one-time code

  3. Sign in another way
     Use an API key or another provider

  Press enter to continue



)";

const char *const trustScreen = R"(
  Folder access

  /tmp/project

  Trust this folder? Codex can read, edit, and run files here, subject to your permission settings. Folder settings
  can run code automatically, even without a model request. Continue only if you trust these files. Your trust
  decision will be saved.

› 1. Trust and continue
  2. Back to Agent Command Center

  enter continue · esc back

)";

const char *const promptScreen = R"(
  >_ OpenAI Codex (v0.171.0)
     ~/project

› Ask Codex to do anything

  gpt-5-codex default · ~/project
  ← for agents · ? for shortcuts
)";

// Codex asking, within a turn, to run a command outside its sandbox (as the real Codex
// draws it).
const char *const approvalScreen = R"(
› Make the file

• Running touch '/tmp/t2-codex-approval/made-after-approval'
    + Show details

  Would you like to run the following command?

  Environment: local

  Reason: Make a file outside the sandbox

  $ touch '/tmp/t2-codex-approval/made-after-approval'

› 1. Yes, proceed (y)
  2. Yes, and don't ask again for commands that start with `touch /tmp/t2-codex-
     approval/made-after-approval` (p)
  3. No, and tell Codex what to do differently (esc)

  Press enter to confirm or esc to cancel
)";

struct Harness
{
    CodexRolloutFixture files;
    QList<SessionState> reported;
    std::unique_ptr<CodexStateMonitor> monitor;
    QString screen;
    std::optional<QUuid> claimOwner;

    void start()
    {
        CodexStateMonitor::Options options;
        options.resolvePeriodMs = 100;
        options.sessionsRoot = files.root;
        options.claimOwner = claimOwner;
        monitor = std::make_unique<CodexStateMonitor>(options);
        monitor->setOnStateChange([this](SessionState s) { reported << s; });
        monitor->setScreenProvider([this] { return screen; });
        monitor->start(files.workingDirectory);
    }
    void show(const char *text)
    {
        screen = QString::fromUtf8(text);
        monitor->feed("x");
    }
};
}

class CodexStateMonitorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void mappedState_data()
    {
        using S = std::optional<SessionState>;
        QTest::addColumn<QString>("line");
        QTest::addColumn<S>("state");
        const QList<std::pair<QString, SessionState>> table{
            {"task_started", SessionState::generating},         {"agent_reasoning", SessionState::thinking},
            {"agent_message", SessionState::generating},        {"exec_command_end", SessionState::generating},
            {"patch_apply_end", SessionState::generating},      {"web_search_end", SessionState::generating},
            {"mcp_tool_call_end", SessionState::generating},    {"exec_approval_request", SessionState::needsAttention},
            {"apply_patch_approval_request", SessionState::needsAttention},
            {"task_complete", SessionState::userInput},         {"turn_aborted", SessionState::idle},
        };
        for (const auto &[type, state] : table)
            QTest::newRow(qPrintable(type)) << F::event(type) << S(state);
        QTest::newRow("token count") << F::event("token_count") << S();
        QTest::newRow("upper case") << F::event("Task_Complete") << S();
        QTest::newRow("turn_context") << F::compact({{"type", "turn_context"}, {"payload", QJsonObject{{"type", "task_complete"}}}})
                                      << S();
        QTest::newRow("payload not an object") << R"({"type":"event_msg","payload":"task_complete"})" << S();
        QTest::newRow("payload type not text") << R"({"type":"event_msg","payload":{"type":7}})" << S();
        QTest::newRow("not JSON") << "task_complete" << S();
    }
    void mappedState()
    {
        QFETCH(QString, line);
        QFETCH(std::optional<SessionState>, state);
        QCOMPARE(CodexStateMonitor::mappedState(line), state);
    }

    void readStartupScreen_data()
    {
        using R = CodexStateMonitor::StartupScreen;
        QTest::addColumn<QString>("screen");
        QTest::addColumn<R>("reading");
        QTest::newRow("sign-in menu") << QString::fromUtf8(signInScreen) << R::question;
        QTest::newRow("folder trust question") << QString::fromUtf8(trustScreen) << R::question;
        QTest::newRow("prompt") << QString::fromUtf8(promptScreen) << R::prompt;
        QTest::newRow("prompt with a typed text") << QString(QChar(0x203A)) + QStringLiteral(" fix the build") << R::prompt;
        QTest::newRow("menu drawn without its footer yet")
            << QString(QChar(0x203A)) + QStringLiteral(" 1. Trust and continue\n  2. Back") << R::unknown;
        QTest::newRow("confirm footer") << QStringLiteral("Update now?\n> 1. Yes\n  Press Enter to confirm") << R::question;
        QTest::newRow("banner") << QStringLiteral(">_ OpenAI Codex (v0.171.0)") << R::unknown;
        QTest::newRow("blank") << QString() << R::unknown;
        QTest::newRow("the word inside another") << QStringLiteral("Tap the center to continue") << R::unknown;
    }
    void readStartupScreen()
    {
        QFETCH(QString, screen);
        QFETCH(CodexStateMonitor::StartupScreen, reading);
        QCOMPARE(CodexStateMonitor::readStartupScreen(screen), reading);
    }

    // Before the rollout exists a start-up question on screen needs the owner; the prompt
    // after it is ready for text. Once the rollout is found the screen plays no part.
    void startupQuestionIsReadFromTheScreenUntilTheRollout()
    {
        Harness h;
        h.start();
        h.show(signInScreen);
        QTRY_COMPARE_WITH_TIMEOUT(h.reported, QList<SessionState>{SessionState::needsAttention}, 5000);
        QVERIFY(h.monitor->attentionIsStartupQuestion());
        h.show(trustScreen);
        QTest::qWait(300);
        QCOMPARE(h.reported.size(), 1);
        h.show(promptScreen);
        QTRY_COMPARE_WITH_TIMEOUT(h.reported.size(), 2, 5000);
        QCOMPARE(h.reported.last(), SessionState::userInput);
        QVERIFY(!h.monitor->attentionIsStartupQuestion());
        // A prompt without a question before it reports nothing (the rollout will).
        h.show(promptScreen);
        QTest::qWait(300);
        QCOMPARE(h.reported.size(), 2);

        const QString rollout = h.files.create(QStringLiteral("s-4"));
        F::append(rollout, {F::event("task_started")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported.last(), SessionState::generating, 20000);
        // Within a turn, Codex asking to approve a command (which the rollout does not
        // record) waits for the owner, and is no start-up question; once it is answered the
        // turn goes on.
        h.show(approvalScreen);
        QTRY_COMPARE_WITH_TIMEOUT(h.reported.last(), SessionState::needsAttention, 5000);
        QVERIFY(!h.monitor->attentionIsStartupQuestion());
        h.show(promptScreen);
        QTRY_COMPARE_WITH_TIMEOUT(h.reported.last(), SessionState::generating, 5000);
        // Outside a turn the screen's questions are the owner's own doing.
        F::append(rollout, {F::event("task_complete")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported.last(), SessionState::userInput, 20000);
        const qsizetype atPrompt = h.reported.size();
        h.show(approvalScreen);
        QTest::qWait(300);
        QCOMPARE(h.reported.size(), atPrompt);
    }

    // Codex asks to run a command in its first turn before its rollout has been found: the
    // question read from the screen stays when the rollout turns up, as the rollout says
    // nothing of it, until the screen shows it answered.
    void approvalAskedBeforeTheRolloutIsFoundStays()
    {
        Harness h;
        h.start();
        h.show(approvalScreen);
        QTRY_COMPARE_WITH_TIMEOUT(h.reported, QList<SessionState>{SessionState::needsAttention}, 20000);

        const QString rollout = h.files.create(QStringLiteral("s-approval"));
        F::append(rollout, {F::event("task_started")});
        QTRY_VERIFY_WITH_TIMEOUT(!h.monitor->attentionIsStartupQuestion(), 20000);
        // The rollout's turn read, and the screen read asked for at the switch.
        QTest::qWait(500);
        QCOMPARE(h.reported, QList<SessionState>{SessionState::needsAttention});
        // Answered: the turn goes on.
        h.show(promptScreen);
        QTRY_COMPARE_WITH_TIMEOUT(h.reported.last(), SessionState::generating, 20000);
        QCOMPARE(h.reported, (QList<SessionState>{SessionState::needsAttention, SessionState::generating}));
    }

    // Within a turn only Codex's own approval question waits for the owner: what the model
    // writes and what its commands print pass through the same screen.
    void showsApprovalQuestion_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("question");
        QTest::newRow("approval of a command") << QString::fromUtf8(approvalScreen) << true;
        QTest::newRow("approval of edits")
            << QStringLiteral("  Would you like to make the following edits?\n\n  src/a.c (+1 -1)\n\n"
                              "\u203A 1. Yes, proceed (y)\n  2. No (esc)\n\n  Press enter to confirm or esc to cancel\n\n")
            << true;
        QTest::newRow("an installer's pause in a command's output")
            << QStringLiteral("\u2022 Running npm init\n  Press Enter to continue\n\n"
                              "\u2022 Working (12s \u2022 esc to interrupt)\n\n\u203A Ask Codex to do anything")
            << false;
        QTest::newRow("the model asking in its answer")
            << QStringLiteral("Would you like to run the following command?\n  rm -rf build\n"
                              "If so, press enter to confirm.\n\n\u2022 Working (3s \u2022 esc to interrupt)")
            << false;
        QTest::newRow("a footer without Codex's heading") << QStringLiteral("Update now?\n  Press enter to confirm") << false;
        QTest::newRow("a start-up question") << QString::fromUtf8(trustScreen) << false;
        QTest::newRow("the prompt") << QString::fromUtf8(promptScreen) << false;
    }
    void showsApprovalQuestion()
    {
        QFETCH(QString, screen);
        QFETCH(bool, question);
        QCOMPARE(CodexStateMonitor::showsApprovalQuestion(screen), question);
    }

    void batchesReportWhereTheyEnd()
    {
        Harness h;
        h.start();
        // Written after start: found by the next look.
        const QString rollout = h.files.create(QStringLiteral("s-1"));
        F::append(rollout, {F::event("task_started"), F::event("agent_reasoning"), F::event("agent_message")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported, QList<SessionState>{SessionState::generating}, 20000);
        // Already generating: a batch ending there reports nothing; the sentinel after it does.
        F::append(rollout, {F::event("exec_command_end")});
        F::append(rollout, {F::event("token_count"), F::event("exec_approval_request")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported.size(), 2, 20000);
        QCOMPARE(h.reported.last(), SessionState::needsAttention);
        const QList<std::pair<QString, SessionState>> steps{{"exec_command_end", SessionState::generating},
                                                             {"task_complete", SessionState::userInput},
                                                             {"turn_aborted", SessionState::idle}};
        for (const auto &[type, state] : steps) {
            F::append(rollout, {F::event(type)});
            QTRY_COMPARE_WITH_TIMEOUT(h.reported.last(), state, 20000);
        }
        QCOMPARE(h.reported.size(), 5);
        // Terminal output plays no part; after stop nothing more is read.
        h.monitor->feed("\x1b[2J esc to interrupt");
        h.monitor->stop();
        F::append(rollout, {F::event("task_started")});
        QTest::qWait(1000);
        QCOMPARE(h.reported.size(), 5);
    }

    void finishedTurnFoundLateReportsUserInput()
    {
        Harness h;
        h.start();
        const QString rollout = h.files.create(QStringLiteral("s-2"));
        F::append(rollout, {F::event("task_started"), F::event("agent_message"), F::event("task_complete")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported, QList<SessionState>{SessionState::userInput}, 20000);
    }

    // Two tabs of one folder: while the other tab's Codex works, its rollout is the newest
    // of the folder, and this tab showed that tab's turns as its own for the rest of its
    // life. A rollout that another session's usage watcher holds is passed over; the one
    // this session's own watcher holds is still taken.
    void anotherTabsRolloutIsNotFollowed()
    {
        Harness h;
        h.claimOwner = QUuid::createUuid();
        const QUuid otherTab = QUuid::createUuid();
        const QString theirs = h.files.create(QStringLiteral("s-theirs"));
        QVERIFY(TranscriptClaims::claim(theirs, otherTab));
        h.start();
        F::append(theirs, {F::event("task_started")});
        QTest::qWait(1000);
        const QString mine = h.files.create(QStringLiteral("s-mine"));
        QVERIFY(TranscriptClaims::claim(mine, *h.claimOwner));
        F::append(mine, {F::event("task_complete")});
        F::append(theirs, {F::event("agent_reasoning")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported, QList<SessionState>{SessionState::userInput}, 20000);
        TranscriptClaims::release(theirs, otherTab);
        TranscriptClaims::release(mine, *h.claimOwner);
    }

    void rolloutWrittenBeforeStartWaitsForANewWrite()
    {
        Harness h;
        const QString rollout = h.files.create(QStringLiteral("s-3"));
        F::append(rollout, {F::event("task_complete")});
        QFile file(rollout);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-30), QFileDevice::FileModificationTime));
        file.close();
        h.start();
        QTest::qWait(500);
        QVERIFY(h.reported.isEmpty());
        F::append(rollout, {F::event("task_started")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported, QList<SessionState>{SessionState::generating}, 20000);
    }
};

QRVN_TEST(CodexStateMonitorTest)
} // namespace TestFile_CodexStateMonitorTest

#include "CodexStateMonitorTest.moc"
