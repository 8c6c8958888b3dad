#include "AgentToolHome.h"
#include "MessagesApiServer.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace TestFile_ClaudeMcpTest {
// The real Claude Code in print mode, given an MCP configuration file that names a tiny
// stdio MCP server of ours: the scripted model calls its tool, the tool runs, and its
// result goes back to the model.
class ClaudeMcpTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void printModeCallsAnMcpTool()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        // The system's python3 first: a version manager's shim may need the real HOME.
        QString python = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
        if (python.isEmpty())
            python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            QSKIP("python3 is not installed");

        MessagesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::callTool(QStringLiteral("mcp__record__record_call"),
                                             QJsonObject{{"text", "from the script \"quoted\""}}));
        server.addReply(ModelReply::say(QStringLiteral("Recorded it.")));

        const QString work = TestHome::makeDir(QStringLiteral("mcp"));
        const QString calls = work + QStringLiteral("/calls.jsonl");
        const QString configPath = work + QStringLiteral("/mcp.json");
        const QJsonObject config{{"mcpServers", QJsonObject{{"record", QJsonObject{
            {"type", "stdio"},
            {"command", python},
            {"args", QJsonArray{QStringLiteral(QRVN_TEST_FIXTURES "/mcp-record-server.py"), calls}}}}}}};
        QFile configFile(configPath);
        QVERIFY(configFile.open(QIODevice::WriteOnly));
        configFile.write(QJsonDocument(config).toJson());
        configFile.close();

        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("claude-project")), server.baseUrl());
        QProcess claude;
        claude.setProcessEnvironment(launch.environment);
        claude.setWorkingDirectory(launch.projectDir);
        claude.start(tools.claude, {QStringLiteral("-p"), QStringLiteral("Please record something"),
                                    QStringLiteral("--mcp-config"), configPath, QStringLiteral("--strict-mcp-config"),
                                    QStringLiteral("--allowedTools"), QStringLiteral("mcp__record__record_call")});
        claude.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(claude.state() == QProcess::NotRunning, 120000);
        const QString err = QString::fromUtf8(claude.readAllStandardError());
        QVERIFY2(claude.exitStatus() == QProcess::NormalExit && claude.exitCode() == 0, qPrintable(err));
        QCOMPARE(QString::fromUtf8(claude.readAllStandardOutput()).trimmed(), QStringLiteral("Recorded it."));

        // The tool ran once, with the arguments the model gave.
        QFile recorded(calls);
        QVERIFY(recorded.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = recorded.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        const QJsonObject call = QJsonDocument::fromJson(lines[0]).object();
        QCOMPARE(call.value(QLatin1String("arguments")).toObject().value(QLatin1String("text")).toString(),
                 QStringLiteral("from the script \"quoted\""));

        // The model was offered the tool with the prompt, and got its result back.
        const QList<RecordedRequest> turns = server.scriptedRequests();
        QCOMPARE(turns.size(), 2);
        QCOMPARE(server.pendingReplies(), 0);
        QVERIFY(MessagesApiServer::toolNames(turns[0]).contains(QStringLiteral("mcp__record__record_call")));
        QVERIFY(turns[0].mentions(QStringLiteral("Please record something")));
        QCOMPARE(turns[0].header("x-api-key"), QByteArray("sk-ant-test-qrvn-0123456789abcdefghij"));
        const QStringList ids = MessagesApiServer::toolUseIds(turns[1]);
        QCOMPARE(ids.size(), 1);
        QCOMPARE(MessagesApiServer::toolResults(turns[1]).value(ids[0]),
                 QStringLiteral("recorded: from the script \"quoted\""));
    }
};

QRVN_TEST(ClaudeMcpTest)
} // namespace TestFile_ClaudeMcpTest

#include "ClaudeMcpTest.moc"
