/*
 * Plays one prompt through interactive Claude Code in a headless terminal and checks it from
 * several sides: the screen, the request the server received, the session's states and the
 * transcript on disk. Terminal bytes go to the session, while its state monitor reads the rendered
 * screen through a provider, so both must be wired before the process starts. State changes are
 * collected in a list as they are announced, and the waits poll that list. The steps depend on
 * each other: box ready, text typed, list cleared, Enter sent.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/ClaudeStateMonitor.h"
#include "AgentToolHome.h"
#include "MessagesApiServer.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QDirIterator>
#include <QtTest>

namespace TestFile_ClaudeInteractiveTest {
namespace {

// Accepts a line made up solely of U+2500 once trimmed, and at least 20 long: a 200-column rule
// passes, while a rule with a title inside it or one of 19 characters does not. The minimum also
// rejects a blank line, for which the counts would match as 0 and 0.
bool isRule(const QString &line)
{
    const QString t = line.trimmed();
    return t.size() >= 20 && t.count(QChar(0x2500)) == t.size();
}

// The input box: a "─" rule, the prompt line, and a closing rule.
bool showsInputBox(const QString &screen)
{
    const QStringList lines = screen.split(QLatin1Char('\n'));
    // The bound leaves room for the three lines read below, so a screen of fewer than three lines
    // gives false. The prompt must be a single line: text wrapped onto a second line would put the
    // closing rule out of reach.
    for (qsizetype i = 0; i + 2 < lines.size(); ++i) {
        if (isRule(lines[i]) && lines[i + 1].trimmed().startsWith(QChar(0x276F)) && isRule(lines[i + 2]))
            return true;
    }
    return false;
}

// Returns the path of the first transcript directly in the folder that contains the text, or an
// empty string, also when the folder does not exist yet. Files are read anew on each call, so it
// can be polled while the tool is still writing.
QString transcriptMentioning(const QString &folder, const QString &text)
{
    QDirIterator it(folder, {QStringLiteral("*.jsonl")}, QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text))
            return file.fileName();
    }
    return {};
}

// QRVN_CAPTURE_CLAUDE_SCREENS names a folder that receives the screens seen on the way,
// the source of the analyser's recorded fixtures.
void capture(const QString &name, const QString &screen)
{
    const QString dir = qEnvironmentVariable("QRVN_CAPTURE_CLAUDE_SCREENS");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QFile file(dir + QLatin1Char('/') + name + QStringLiteral(".txt"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(screen.toUtf8());
}

} // namespace

// The real, interactive Claude Code on a real pseudo-terminal inside our own headless
// terminal: its input box, a prompt typed and submitted, the scripted reply on screen,
// the transcript it writes, and the state that a session reads from its screen.
class ClaudeInteractiveTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void promptReachesTheModelAndTheReplyShows()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        // The model starts its answer and pauses, so the agent is seen at work.
        server.addReply(ModelReply::say(QStringLiteral("Scripted reply 7f3a")).delayed(6000));

        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("claude-project")), server.baseUrl());

        Session session(QStringLiteral("Yaga"), std::nullopt, AgentRegistry::defaultProvider());
        // The cast gives null if the default provider comes with another kind of monitor, and the
        // analyser set up below belongs to this one.
        auto *monitor = dynamic_cast<ClaudeStateMonitor *>(&session.stateMonitor());
        QVERIFY(monitor);
        auto owned = std::make_unique<AgentTerminalView>(200, 50);
        // Ownership moves to the session on the next line; this pointer is only good for as long
        // as the session keeps the view.
        AgentTerminalView *view = owned.get();
        session.setTerminalView(std::move(owned));
        view->setOnPtyData([&session](const QByteArray &chunk) { session.receiveTerminalOutput(chunk); });
        monitor->analyzer().setScreenProvider([view] { return view->currentScreenText(); });
        // Keeps each announced state in order, so a short busy phase is still found by a wait that
        // polls after it has passed.
        QList<SessionState> states;
        QObject observerContext;
        NotificationCenter::defaultCenter().addObserver(Session::sessionStateDidChange, nullptr, &observerContext,
                                                        [&](const Notification &) { states.append(session.state()); });

        std::optional<std::optional<int>> exited;
        view->setOnProcessTerminated([&exited](std::optional<int> code) { exited = code; });
        // The negation is deliberate: startProcess returns something truthy when it fails.
        QVERIFY(!view->startProcess(tools.claude, {}, launch.environment.toStringList(), launch.projectDir));

        QTRY_VERIFY2_WITH_TIMEOUT(showsInputBox(view->currentScreenText()), qPrintable(view->currentScreenText()),
                                  60000);
        // The session's state follows from reading the screen, so it may arrive a little after the
        // box is visible.
        QTRY_VERIFY2_WITH_TIMEOUT(states.contains(SessionState::userInput), qPrintable(view->currentScreenText()),
                                  30000);
        capture(QStringLiteral("prompt"), view->currentScreenText());
        QVERIFY(session.lastOutputAt().has_value());

        const QString prompt = QStringLiteral("What does the scripted model say?");
        view->sendText(prompt);
        // The typed text lands in the input box before it is submitted.
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(prompt), qPrintable(view->currentScreenText()),
                                  30000);
        capture(QStringLiteral("typed"), view->currentScreenText());
        // Cleared before Enter, so the busy state found below can only stem from this prompt and
        // not from start-up.
        states.clear();
        view->sendViewInput("\r");

        QTRY_VERIFY_WITH_TIMEOUT(server.scriptedRequests().size() == 1, 60000);
        QVERIFY(server.scriptedRequests().first().mentions(prompt));
        // Either state counts as work. This wait also ensures the list is not empty when last() is
        // called further down.
        QTRY_VERIFY2_WITH_TIMEOUT(states.contains(SessionState::generating) || states.contains(SessionState::thinking),
                                  qPrintable(view->currentScreenText()), 30000);
        capture(QStringLiteral("working"), view->currentScreenText());

        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("Scripted reply 7f3a")),
                                  qPrintable(view->currentScreenText()), 60000);
        // Looks at the newest state rather than at any: the agent must have gone back to waiting
        // after its reply.
        QTRY_COMPARE_WITH_TIMEOUT(states.last(), SessionState::userInput, 30000);
        capture(QStringLiteral("reply"), view->currentScreenText());

        const QString projects = launch.home + QStringLiteral("/.claude/projects/")
                                 + AgentToolHome::claudeProjectFolderName(launch.projectDir);
        // The screen can show the reply before the transcript holds it, hence another wait.
        QTRY_VERIFY_WITH_TIMEOUT(!transcriptMentioning(projects, QStringLiteral("Scripted reply 7f3a")).isEmpty(), 30000);
        QVERIFY(server.unknownPaths().isEmpty());

        // The callback writes to a local variable, so it is removed before the process is ended.
        view->setOnProcessTerminated({});
        view->terminateProcess();
    }
};

QRVN_TEST(ClaudeInteractiveTest)
} // namespace TestFile_ClaudeInteractiveTest

#include "ClaudeInteractiveTest.moc"
