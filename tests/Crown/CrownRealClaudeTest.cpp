/*
 * Runs the installed Claude Code against scripted model replies, then feeds the transcripts it
 * leaves to the code under test. Replies are queued before each run and consumed by it, so their
 * order is the conversation's order. After a run the test finds the new transcript by comparing
 * the directory with the paths it already knows, and takes the session ID from the file name. The
 * three cases cover the history builder with its journal, the picker flow with its marks and
 * deletion, and the recap. Each is skipped when the tools are not available.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "../Window/HeadlessTab.h"
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/ClaudeLiveSessionProbe.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "AgentToolHome.h"
#include "CrownSessionFlow.h"
#include "CrownSessionHistory.h"
#include "CrownSessionJournal.h"
#include "CrownSessionPickerOverlay.h"
#include "FakeTool.h"
#include "PickerRowView.h"
#include "ScriptedDialogPresenter.h"
#include "MessagesApiServer.h"
#include "ProcessRunner.h"
#include "SessionRecapBuilder.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QDirIterator>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace TestFile_CrownRealClaudeTest {
// What real Claude Code writes, read by the crown history and the recap builder: print-mode
// conversations against the scripted Messages server, in the tool's own private home.
namespace {
// Looks in /usr/bin first and searches PATH only when nothing is there. The result is empty when
// neither has it, and the caller skips the test.
QString python3()
{
    QString python = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    return python.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("python3")) : python;
}

// True only for a normal exit with code 0. On any finished run *error receives the standard error
// output, even on success, so it must not be read as a sign of failure.
bool runClaude(const QString &claude, const AgentToolHome::Launch &launch, const QStringList &args, QString *error)
{
    QProcess process;
    process.setProcessEnvironment(launch.environment);
    process.setWorkingDirectory(launch.projectDir);
    process.start(claude, args);
    // Ends standard input at once, so a tool that reads it sees the end of input instead of
    // waiting.
    process.closeWriteChannel();
    if (!process.waitForFinished(180000)) {
        // The second wait collects the killed process before QProcess is destroyed, which would
        // otherwise complain about a process still running.
        process.kill();
        process.waitForFinished(5000);
        *error = QStringLiteral("claude did not finish");
        return false;
    }
    *error = QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Searches all project folders below the home, and returns an empty list when there are none. The
// iterator promises no order, so callers pick out a new file by removing the known ones, not by
// position.
QStringList transcripts(const QString &home)
{
    QStringList found;
    QDirIterator it(home + QStringLiteral("/.claude/projects"), {QStringLiteral("*.jsonl")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}
}

class CrownRealClaudeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void historyListsTheCrownConversation()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        // Python is needed to run the MCP server that answers the tool call below.
        const QString python = python3();
        if (python.isEmpty())
            QSKIP("python3 is not installed");

        MessagesApiServer server;
        QVERIFY(server.start());
        const QString work = TestHome::makeDir(QStringLiteral("real-history"));
        const QString configPath = work + QStringLiteral("/mcp.json");
        // The server's key is part of the tool's name: "quorvane" here and record_call in the
        // script give mcp__quorvane__record_call, the name used in the scripted reply and the
        // permission list.
        const QJsonObject config{{"mcpServers", QJsonObject{{"quorvane", QJsonObject{
            {"type", "stdio"},
            {"command", python},
            {"args", QJsonArray{QStringLiteral(QRVN_TEST_FIXTURES "/mcp-record-server.py"), QString(work + "/calls.jsonl")}}}}}}};
        QFile configFile(configPath);
        QVERIFY(configFile.open(QIODevice::WriteOnly));
        configFile.write(QJsonDocument(config).toJson());
        // Closing flushes the file, which another process is about to open by its path.
        configFile.close();
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("real-history-project")), server.baseUrl());

        // Two replies for one prompt: the first asks for the tool, the second answers after the
        // tool's result has gone back to the model.
        server.addReply(ModelReply::callTool(QStringLiteral("mcp__quorvane__record_call"), QJsonObject{{"text", "x"}}));
        server.addReply(ModelReply::say(QStringLiteral("Crowned.")));
        QString error;
        // Print mode has nobody to ask for permission, so the tool is allowed on the command line.
        // The strict flag keeps out MCP servers from any other configuration.
        QVERIFY2(runClaude(tools.claude, launch,
                           {"-p", "Lead the release work", "--mcp-config", configPath, "--strict-mcp-config",
                            "--allowedTools", "mcp__quorvane__record_call"},
                           &error),
                 qPrintable(error));
        const QStringList first = transcripts(launch.home);
        QCOMPARE(first.size(), 1);
        // The second conversation calls no tool. It is the contrast case: a transcript in the same
        // folder with no trace of the quorvane server.
        server.addReply(ModelReply::say(QStringLiteral("Hello.")));
        QVERIFY2(runClaude(tools.claude, launch, {"-p", "Just a plain chat"}, &error), qPrintable(error));
        QStringList both = transcripts(launch.home);
        QCOMPARE(both.size(), 2);
        both.removeAll(first.first());
        const QString plainID = QFileInfo(both.first()).completeBaseName();

        const auto claude = AgentRegistry::provider(QStringLiteral("claude"));
        CrownSessionJournal journal(work + QStringLiteral("/crown_sessions.json"));
        const QString root = launch.home + QStringLiteral("/.claude/projects");
        // The journal is still empty, so the first conversation is listed on the strength of its
        // transcript alone, and the plain chat is left out.
        auto built = CrownSessionHistoryBuilder::build(*claude, launch.projectDir, journal, root);
        QVERIFY(built);
        QCOMPARE(built->size(), 1);
        QCOMPARE(built->first().title, QStringLiteral("Lead the release work"));
        QCOMPARE(built->first().transcriptPath, first.first());
        // A lower bound, not an exact count, as the real tool decides how many lines it writes.
        // The prompt, the tool call and the closing answer make three.
        QVERIFY(built->first().messageCount >= 3);
        QVERIFY(!built->first().messageCountIsPartial);

        // An entry for another folder must not bring the chat into this project's list, so the
        // size stays 1.
        journal.record(plainID, launch.projectDir + QStringLiteral("/other"), QDateTime::currentDateTimeUtc());
        QCOMPARE(CrownSessionHistoryBuilder::build(*claude, launch.projectDir, journal, root)->size(), 1);
        // The entry for the other folder goes first, so the next build sees the chat recorded
        // under this project only. The journal alone now makes it count: the list grows from 1 to
        // 2 with no change to the transcript.
        journal.remove(plainID);
        journal.record(plainID, launch.projectDir, QDateTime::currentDateTimeUtc());
        built = CrownSessionHistoryBuilder::build(*claude, launch.projectDir, journal, root);
        QCOMPARE(built->size(), 2);
        QCOMPARE(built->first().sessionID, plainID); // the newer one first
        QCOMPARE(built->first().title, QStringLiteral("Just a plain chat"));
    }

    // The crowning flow over conversations real Claude Code wrote: a crown tab opened while
    // the history is built marks its conversation "OPEN", one the tool reports as running
    // "RUNNING", and Delete removes the third's transcript and journal entry.
    void flowOverRealConversations()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("real-flow-project")), server.baseUrl());
        // The order is used throughout: index 0 becomes the open tab, 1 the running conversation,
        // 2 the one deleted. The lists of paths and IDs below follow it.
        const QStringList prompts{"Open crown", "Running crown", "Old crown"};
        QStringList written;
        for (const QString &prompt : prompts) {
            server.addReply(ModelReply::say(QStringLiteral("Noted.")));
            QString error;
            QVERIFY2(runClaude(tools.claude, launch, {"-p", prompt}, &error), qPrintable(error));
            // Everything found minus everything seen must leave exactly one file, the transcript
            // of this prompt.
            QStringList now = transcripts(launch.home);
            for (const QString &seen : written)
                now.removeAll(seen);
            QCOMPARE(now.size(), 1);
            written << now.first();
        }
        // Into this test's own home, where the flow looks, each in the journal for the folder.
        const QString folder = ClaudeTranscriptLocator::projectsRoot() + QLatin1Char('/')
                               + ClaudeTranscriptLocator::folderName(launch.projectDir);
        QVERIFY(QDir().mkpath(folder));
        QStringList ids;
        for (const QString &path : written) {
            const QString id = QFileInfo(path).completeBaseName();
            QVERIFY(QFile::copy(path, folder + QLatin1Char('/') + QFileInfo(path).fileName()));
            // A new journal object for each record, and another to read the result at the end: the
            // entries have to survive in storage, not in the object.
            CrownSessionJournal().record(id, launch.projectDir, QDateTime::currentDateTimeUtc());
            ids << id;
        }
        // The tool's own answer to "which conversations run now", from a stand-in executable.
        const QString fake = FakeTool::write(TestHome::path() + QStringLiteral("/live-bin/claude"),
                                             "echo '[{\"sessionId\":\"" + ids.at(1).toUtf8() + "\"}]'\n");
        AgentBinaryOverride::set(fake, QStringLiteral("claude"));
        // The override and the probe's cache are shared by the whole process. The guard undoes
        // both even when a failed check returns early from the test.
        auto restore = qScopeGuard([] {
            AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude"));
            ClaudeLiveSessionProbe::resetCacheForTesting();
        });
        ClaudeLiveSessionProbe::resetCacheForTesting();

        ScriptedDialogPresenter presenter;
        presenter.buttons = {1}; // "Delete"
        SessionManager manager;
        QWidget window;
        window.resize(900, 700);
        // The window is the parent and deletes the picker.
        auto *picker = new CrownSessionPickerOverlay(&window);
        window.show();
        std::optional<std::optional<CrownSessionPickerChoice>> choice;
        CrownSessionFlow::presentHistoryIfAny(*AgentRegistry::provider(QStringLiteral("claude")), launch.projectDir,
                                              manager, *picker, [&](auto c) { choice = c; });
        addHeadlessTab(manager, QStringLiteral("crown"), QStringLiteral("claude"), SessionRole::orchestrator, true,
                       [&](Session &crown) { crown.setAgentSessionID(ids.at(0)); });
        QTRY_VERIFY_WITH_TIMEOUT(picker->isVisible(), 60000);
        QHash<QString, QString> marks;
        int oldRow = -1;
        // Starts at 1 because row 0 is the new conversation, which is no transcript.
        for (int i = 1; i < picker->rowViews().size(); ++i) {
            const PickerRowView *row = picker->rowViews().at(i);
            // A badge takes precedence; "x" means a row with no badge but with a delete button,
            // and an empty string a row with neither. The expected map thus also says that the old
            // conversation carries no badge.
            marks.insert(row->title(), row->badge() ? row->badge()->text() : row->deleteButton() ? "x" : "");
            if (row->title() == prompts.at(2))
                oldRow = i;
        }
        QCOMPARE(marks, (QHash<QString, QString>{{prompts.at(0), "OPEN"}, {prompts.at(1), "RUNNING"},
                                                 {prompts.at(2), "x"}}));
        QCOMPARE(picker->rowViews().first()->title(), QStringLiteral("New conversation"));
        // The selection starts at row 0, so oldRow presses reach the row found by its title,
        // wherever the sorting put it.
        for (int i = 0; i < oldRow; ++i)
            QTest::keyClick(picker, Qt::Key_Down);
        QTest::keyClick(picker, Qt::Key_Delete);
        QCOMPARE(presenter.shown.first(), QStringLiteral("Delete this conversation?"));
        // Deletion has to take the chosen transcript and leave its neighbour; the journal check
        // below asks the same of the entries.
        QVERIFY(!QFile::exists(folder + QLatin1Char('/') + ids.at(2) + QStringLiteral(".jsonl")));
        QVERIFY(QFile::exists(folder + QLatin1Char('/') + ids.at(0) + QStringLiteral(".jsonl")));
        QCOMPARE(CrownSessionJournal().sessionIDs(launch.projectDir), (QSet<QString>{ids.at(0), ids.at(1)}));
        // The new conversation and the two that remain.
        QCOMPARE(picker->rowViews().size(), 3);
        QTest::keyClick(picker, Qt::Key_Escape);
        // Escape still calls back, with no choice inside.
        QVERIFY(choice && !choice->has_value());
    }

    void recapOfARealTranscript()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("real-recap-project")), server.baseUrl());
        const QString repo = launch.projectDir;
        // The scripted commit needs a repository and an identity. They are set in the repository
        // itself, and signing is turned off there, so the commit does not depend on the machine's
        // own git settings.
        QCOMPARE(ProcessRunner::runAndWait("/usr/bin/git", {"-C", repo, "init", "-q"}).exitCode, 0);
        QCOMPARE(ProcessRunner::runAndWait("/usr/bin/git", {"-C", repo, "config", "user.name", "F"}).exitCode, 0);
        QCOMPARE(ProcessRunner::runAndWait("/usr/bin/git", {"-C", repo, "config", "user.email", "f@e.invalid"}).exitCode,
                 0);
        QCOMPARE(ProcessRunner::runAndWait("/usr/bin/git", {"-C", repo, "config", "commit.gpgsign", "false"}).exitCode,
                 0);
        const QString notes = repo + QStringLiteral("/notes.md");
        // Write and then Edit on the same path: the recap must show one file with two edits, not
        // two files.
        server.addReply(ModelReply::callTool("Write", {{"file_path", notes}, {"content", "one\n"}}));
        server.addReply(ModelReply::callTool("Edit", {{"file_path", notes}, {"old_string", "one"}, {"new_string", "two"}}));
        // The second -m becomes the commit's body, so only "Write the notes" may appear as the
        // subject.
        server.addReply(ModelReply::callTool(
            "Bash", {{"command", "git add -A && git commit -q -m 'Write the notes' -m 'Body'"}}));
        // The .invalid domain is reserved and does not resolve, and "|| true" hides the failure
        // from the tool. To find web1.invalid the recap has to pass over the options with their
        // values, such as -p 2222, and drop the user before the @.
        server.addReply(ModelReply::callTool(
            "Bash", {{"command", "ssh -o BatchMode=yes -o ConnectTimeout=1 -p 2222 deploy@web1.invalid true || true"}}));
        server.addReply(ModelReply::say(QStringLiteral("Done.")));
        QString error;
        QVERIFY2(runClaude(tools.claude, launch,
                           {"-p", "Write the notes, commit and check the host", "--allowedTools", "Write,Edit,Bash"},
                           &error),
                 qPrintable(error));
        // An empty queue shows that the tool went through the whole script; otherwise the counts
        // below would rest on a shorter conversation.
        QCOMPARE(server.pendingReplies(), 0);
        const QStringList found = transcripts(launch.home);
        QCOMPARE(found.size(), 1);
        const std::optional<SessionRecap> recap = SessionRecapBuilder::build(found.first());
        QVERIFY(recap);
        QCOMPARE(recap->editedFiles.size(), 1);
        QCOMPARE(recap->editedFiles.first().path, notes);
        QCOMPARE(recap->editedFiles.first().editCount, 2);
        QCOMPARE(recap->commits.size(), 1);
        QCOMPARE(recap->commits.first().subject, QStringLiteral("Write the notes"));
        QVERIFY(recap->commits.first().timestamp);
        QCOMPARE(recap->remoteHosts, (QList<SessionRecap::RemoteHost>{{"web1.invalid", 1}}));
        // Tool results go back to the model in the user role too, but only the prompt counts as a
        // human message.
        QCOMPARE(recap->metrics.humanMessageCount, 1);
        // Five scripted replies took at least five requests.
        QVERIFY(recap->metrics.modelRequestCount >= 5);
        const QString md = recap->renderMarkdown(12, 8, 15);
        // The test's home lies in the temporary folder, where an edited file counts as a draft.
        const QString files = notes.startsWith("/tmp/")
                                  ? QStringLiteral("### Правленые файлы (0)\n- (+ 1 черновик(ов) во временных каталогах")
                                  : "### Правленые файлы (1)\n- `" + notes + "` — 2 правок";
        QVERIFY2(md.contains(files), qPrintable(md));
        QVERIFY(md.contains("### Коммиты (1)\n- Write the notes"));
        QVERIFY(md.contains("### Затронутые удалённые хосты\n- `web1.invalid` — 1 обращение"));
    }
};

QRVN_TEST(CrownRealClaudeTest)
} // namespace TestFile_CrownRealClaudeTest

#include "CrownRealClaudeTest.moc"
