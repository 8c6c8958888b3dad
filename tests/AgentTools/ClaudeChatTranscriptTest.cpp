/*
 * Drives Claude Code without a terminal through two runs in one project folder, then feeds the
 * transcript it wrote to the chat parser and checks the resulting rows. The scripted server
 * supplies the model's side, so the expected texts are known in advance. The first run must
 * succeed before the second continues its conversation, and both must have ended before the
 * transcript is read. Rows and tool results are gathered separately, since results are counted and
 * not shown as rows.
 */
#include "AgentToolHome.h"
#include "Chat/ChatFeedParser.h"
#include "MessagesApiServer.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QDirIterator>
#include <QProcess>
#include <QtTest>

namespace TestFile_ClaudeChatTranscriptTest {
namespace {

// Runs the tool to its end and hands back text for the caller to report: standard error after a
// crash or a non-zero exit, an empty string after exit code 0. When the wait runs out, the
// QProcess destructor kills a process that is still running.
QString runClaude(const AgentToolHome::Tools &tools, const AgentToolHome::Launch &launch, const QStringList &args)
{
    QProcess claude;
    claude.setProcessEnvironment(launch.environment);
    claude.setWorkingDirectory(launch.projectDir);
    claude.start(tools.claude, args);
    // Closing standard input gives the tool an end of file, so it cannot sit waiting for piped
    // input.
    claude.closeWriteChannel();
    if (!claude.waitForFinished(180000))
        return QStringLiteral("timed out");
    if (claude.exitStatus() != QProcess::NormalExit || claude.exitCode() != 0)
        return QString::fromUtf8(claude.readAllStandardError());
    return {};
}

} // namespace

// A transcript the real Claude Code writes offline (a prompt, a shell tool call with its
// result, a text reply, then a local slash command in the same conversation) read by the
// chat's parser. QRVN_CAPTURE_CHAT_TRANSCRIPT names a file that receives the transcript,
// the source of the parser's recorded fixture.
class ClaudeChatTranscriptTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void transcriptBecomesChatRows()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        // Replies are queued in the order the turn needs them: the first asks for the tool, the
        // second answers once the tool's result has gone back to the model.
        server.addReply(ModelReply::callTool(QStringLiteral("Bash"),
                                             QJsonObject{{"command", "ls -1"}, {"description", "List the files"}}));
        server.addReply(ModelReply::say(QStringLiteral("Scripted summary: two files.")));
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("chat-project")), server.baseUrl());
        // Opening for writing is enough to create the empty files that the listing will find.
        for (const char *name : {"a.txt", "b.txt"}) {
            QFile f(launch.projectDir + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // The allowed-tools pattern covers the scripted "ls -1"; a print-mode run has nobody to
        // answer a permission question.
        const QString error = runClaude(tools, launch,
                                        {QStringLiteral("-p"), QStringLiteral("Please list the files"),
                                         QStringLiteral("--allowedTools"), QStringLiteral("Bash(ls:*)")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // A local command in the same conversation; its output stays out of the chat.
        runClaude(tools, launch, {QStringLiteral("-p"), QStringLiteral("--continue"), QStringLiteral("/cost")});

        const QString folder = launch.home + QStringLiteral("/.claude/projects/")
                               + AgentToolHome::claudeProjectFolderName(launch.projectDir);
        QStringList transcripts;
        QDirIterator it(folder, {QStringLiteral("*.jsonl")}, QDir::Files);
        while (it.hasNext())
            transcripts << it.next();
        // One file shows that the continued run stayed in the same conversation; a second would
        // mean it had started another. The check also makes first() valid.
        QCOMPARE(transcripts.size(), 1);
        QFile file(transcripts.first());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Captured before parsing, so a transcript that the parser mishandles is still saved.
        if (const QString capture = qEnvironmentVariable("QRVN_CAPTURE_CHAT_TRANSCRIPT"); !capture.isEmpty()) {
            QFile out(capture);
            if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                out.write(bytes);
        }

        ChatFeedParser parser;
        QStringList rows;
        int results = 0;
        // One parser takes the lines in file order. If the bytes end in a newline, split yields a
        // last empty piece, which is passed to the parser as well.
        for (const QByteArray &line : bytes.split('\n')) {
            for (const ChatFeedEvent &e : parser.consumeEvents(QString::fromUtf8(line))) {
                // Results are counted before the message is touched; the lines below rely on each
                // other kind of event carrying a message.
                if (e.kind == ChatFeedEvent::Kind::toolResult) {
                    ++results;
                    continue;
                }
                QVERIFY(e.message->timestamp);
                rows << e.message->text;
            }
        }
        const QString all = rows.join(QStringLiteral(" | "));
        // On a string list, contains compares whole rows, so extra text around the prompt would
        // fail here. The joined string serves as failure output.
        QVERIFY2(rows.contains(QStringLiteral("Please list the files")), qPrintable(all));
        QVERIFY2(rows.contains(QStringLiteral("Bash  ls -1")), qPrintable(all));
        QVERIFY2(rows.contains(QStringLiteral("Scripted summary: two files.")), qPrintable(all));
        QCOMPARE(results, 1);
        // This searches the joined text instead, so the marker is found even as part of a longer
        // row.
        QVERIFY2(!all.contains(QStringLiteral("local-command")), qPrintable(all));
    }
};

QRVN_TEST(ClaudeChatTranscriptTest)
} // namespace TestFile_ClaudeChatTranscriptTest

#include "ClaudeChatTranscriptTest.moc"
