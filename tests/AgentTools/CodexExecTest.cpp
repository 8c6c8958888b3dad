/*
 * Runs the installed `codex exec` for one prompt against a scripted model server and checks the
 * turn from three sides: what the process printed, what the server was asked, and what the rollout
 * file under the tool's home recorded. The replies are queued before the process starts, a shell
 * call first and the closing text second, so the tool has to send the call's output back to get
 * its answer. Requests and rollout are read once the process has ended, when neither can still
 * grow.
 */
#include "AgentToolHome.h"
#include "ResponsesApiServer.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QDate>
#include <QDirIterator>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace TestFile_CodexExecTest {
namespace {

// Each line is parsed by itself and kept only if it is a JSON object, so the empty piece after the
// last newline and a half-written line drop out silently. A file that can't be opened gives the
// same empty list as an empty one.
QList<QJsonObject> readJsonLines(const QString &path)
{
    QList<QJsonObject> records;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            records.append(doc.object());
    }
    return records;
}

} // namespace

// The real `codex exec` against the scripted Responses server: one function call and its
// output going back, the final answer printed, and the rollout file it leaves behind.
class CodexExecTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A failed QVERIFY or QCOMPARE returns from the slot, so the order of checks matters: the
    // sizes are compared before turns[1], outputs.begin() and rollouts[0] are used.
    void execRunsATurnAndWritesItsRollout()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        ResponsesApiServer server;
        QVERIFY(server.start());
        // The command text holds $((40+2)) and not 42, so finding tool-ran-42 in the output later
        // proves that a shell ran it, not that the command was merely quoted back.
        server.addReply(ModelReply::callTool(QStringLiteral("exec_command"),
                                             QJsonObject{{"cmd", "echo tool-ran-$((40+2))"}}));
        server.addReply(ModelReply::say(QStringLiteral("Scripted codex answer")));

        const AgentToolHome::Launch launch =
            AgentToolHome::prepareCodex(TestHome::makeDir(QStringLiteral("codex-project")), server.baseUrl());
        QProcess codex;
        codex.setProcessEnvironment(launch.environment);
        codex.setWorkingDirectory(launch.projectDir);
        // No sandbox: whether bubblewrap may create namespaces depends on the machine,
        // and this test is about the conversation and the files, not the sandbox.
        codex.start(tools.codex, {QStringLiteral("exec"), QStringLiteral("--skip-git-repo-check"),
                                  QStringLiteral("--sandbox"), QStringLiteral("danger-full-access"),
                                  QStringLiteral("Please run the check")});
        // codex exec reads more prompt from a standard input that is not a terminal.
        codex.closeWriteChannel();
        // The wait keeps this thread's event loop turning while the tool runs. A process that
        // failed to start is NotRunning too, so it is the printed answer, checked below, that
        // shows a real run.
        QTRY_VERIFY_WITH_TIMEOUT(codex.state() == QProcess::NotRunning, 120000);
        // Reading drains the channel, so the text is kept here for the messages of both checks
        // that follow.
        const QString err = QString::fromUtf8(codex.readAllStandardError());
        QVERIFY2(codex.exitStatus() == QProcess::NormalExit && codex.exitCode() == 0, qPrintable(err));
        QVERIFY2(QString::fromUtf8(codex.readAllStandardOutput()).contains(QStringLiteral("Scripted codex answer")),
                 qPrintable(err));

        const QList<RecordedRequest> turns = server.scriptedRequests();
        QCOMPARE(turns.size(), 2);
        // Nothing left in the queue means that both scripted replies were used up by the two
        // requests.
        QCOMPARE(server.pendingReplies(), 0);
        QCOMPARE(turns[0].header("authorization"), QByteArray("Bearer sk-test-qrvn-codex"));
        QVERIFY(ResponsesApiServer::userTexts(turns[0]).contains(QStringLiteral("Please run the check")));
        QVERIFY(ResponsesApiServer::toolNames(turns[0]).contains(QStringLiteral("exec_command")));
        const QHash<QString, QString> outputs = ResponsesApiServer::functionOutputs(turns[1]);
        QCOMPARE(outputs.size(), 1);
        QVERIFY2(outputs.begin().value().contains(QStringLiteral("tool-ran-42")), qPrintable(outputs.begin().value()));
        QVERIFY(server.unknownPaths().isEmpty());

        // ~/.codex/sessions/YYYY/MM/DD/rollout-*.jsonl, dated by the local day.
        const QString sessions = launch.home + QStringLiteral("/.codex/sessions");
        QStringList rollouts;
        QDirIterator it(sessions, {QStringLiteral("rollout-*.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
        // Relative paths let the pattern below anchor the date folders at the start, whatever the
        // home directory is called.
        while (it.hasNext())
            rollouts.append(QDir(sessions).relativeFilePath(it.next()));
        QCOMPARE(rollouts.size(), 1);
        const QRegularExpressionMatch dated =
            QRegularExpression(QStringLiteral("^(\\d{4})/(\\d{2})/(\\d{2})/rollout-[^/]+\\.jsonl$")).match(rollouts[0]);
        QVERIFY2(dated.hasMatch(), qPrintable(rollouts[0]));
        const QDate day(dated.captured(1).toInt(), dated.captured(2).toInt(), dated.captured(3).toInt());
        // Yesterday counts as well, because a run may cross midnight: a rollout filed under
        // 2025/01/31 can be checked on February 1. An impossible date such as month 13 makes an
        // invalid QDate, which matches neither day.
        QVERIFY2(day == QDate::currentDate() || day == QDate::currentDate().addDays(-1), qPrintable(rollouts[0]));

        const QList<QJsonObject> records = readJsonLines(sessions + QLatin1Char('/') + rollouts[0]);
        QJsonObject meta;
        bool turnContext = false;
        QJsonObject lastTokenCount;
        QString lastAgentMessage;
        // The first session_meta is kept, while later token counts replace earlier ones, since the
        // running total is complete only in the last. A token_count whose info is not an object is
        // passed over, or it would wipe out the totals already found.
        for (const QJsonObject &record : records) {
            const QString type = record.value(QLatin1String("type")).toString();
            const QJsonObject payload = record.value(QLatin1String("payload")).toObject();
            const QString payloadType = payload.value(QLatin1String("type")).toString();
            if (type == QLatin1String("session_meta") && meta.isEmpty())
                meta = payload;
            else if (type == QLatin1String("turn_context"))
                turnContext = true;
            else if (type == QLatin1String("event_msg") && payloadType == QLatin1String("token_count")
                     && payload.value(QLatin1String("info")).isObject())
                lastTokenCount = payload;
            else if (type == QLatin1String("event_msg") && payloadType == QLatin1String("task_complete"))
                lastAgentMessage = payload.value(QLatin1String("last_agent_message")).toString();
        }
        QCOMPARE(records.first().value(QLatin1String("type")).toString(), QStringLiteral("session_meta"));
        QCOMPARE(meta.value(QLatin1String("cwd")).toString(), launch.projectDir);
        QVERIFY(!meta.value(QLatin1String("id")).toString().isEmpty());
        // The id inside the file must also appear in its name, which ties the name to the session
        // it records.
        QVERIFY(rollouts[0].contains(meta.value(QLatin1String("id")).toString()));
        QVERIFY(turnContext);
        // Two model replies, each reporting the server's fixed usage.
        const QJsonObject total = lastTokenCount.value(QLatin1String("info")).toObject()
                                      .value(QLatin1String("total_token_usage")).toObject();
        QCOMPARE(total.value(QLatin1String("input_tokens")).toInt(), 2 * ScriptedModelServer::inputTokensPerReply);
        QCOMPARE(total.value(QLatin1String("output_tokens")).toInt(), 2 * ScriptedModelServer::outputTokensPerReply);
        QCOMPARE(lastAgentMessage, QStringLiteral("Scripted codex answer"));
    }
};

QRVN_TEST(CodexExecTest)
} // namespace TestFile_CodexExecTest

#include "CodexExecTest.moc"
