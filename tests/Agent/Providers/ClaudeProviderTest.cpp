/*
 * Checks how the Claude provider turns a session into command-line arguments, environment
 * variables and files, and how it reads login state and transcripts back. Settings travel as a
 * JSON document in one argument, and commands inside it carry shell quoting under JSON escaping,
 * so the tests parse the document first and then run the command through a real shell.
 * HomeOverride and TestHome decide where the files land. Tests that put files at fixed places
 * under the shared test home remove them again, because later rows and tests look at the same
 * paths.
 */
#include "Agent/Providers/ClaudeLaunchSettings.h"
#include "Agent/Providers/ClaudeProvider.h"
#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Agent/Providers/CrownScratch.h"
#include "ProductIdentity.h"
#include "AgentFixtures.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QtTest>

namespace TestFile_ClaudeProviderTest {
using namespace AgentFixtures;

namespace {
// Text that does not parse gives an empty object, so a broken document shows up as failed
// comparisons on missing keys, not as a crash.
QJsonObject jsonObject(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Points HOME somewhere else for one test and puts it back.
class HomeOverride
{
public:
    // The old value is saved in the initialiser list, before the body overwrites HOME.
    explicit HomeOverride(const QString &home) : m_old(qgetenv("HOME"))
    {
        qputenv("HOME", home.toUtf8());
    }
    // Runs on the early return of a failed QCOMPARE or QVERIFY too, so one failing test does not
    // leave its HOME to the next.
    ~HomeOverride() { qputenv("HOME", m_old); }

private:
    QByteArray m_old;
};

// Puts the file in the folder that the locator derives from the working directory, so a search by
// that directory can find it. The name is free and need not be the session id.
QString writeTranscript(const QString &root, const QString &workingDirectory, const QString &name,
                        const QStringList &lines)
{
    const QString path =
        root + "/" + ClaudeTranscriptLocator::folderName(workingDirectory) + "/" + name;
    // Each record ends in a newline, the last one included, as in a JSON-lines log.
    writeFile(path, lines.join('\n').toUtf8() + "\n");
    return path;
}

// Both records carry session id S1, but only kUser is a message. A log with nothing but the
// summary gives nothing to resume.
const QString kSummary = "{\"type\":\"summary\",\"summary\":\"x\",\"sessionId\":\"S1\"}";
const QString kUser = "{\"type\":\"user\",\"sessionId\":\"S1\",\"message\":{\"content\":\"hi\"}}";
}

// QtTest runs each private slot as a test. A slot whose name ends in _data runs first and fills
// the table that QFETCH reads, row by row, in the slot of the same name without the ending.
class ClaudeProviderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void settingsDocumentShapes_data()
    {
        QTest::addColumn<bool>("enable");
        // A null QString in this column or the next means that the setting is absent; the test
        // turns it into std::nullopt.
        QTest::addColumn<QString>("stopFile");
        QTest::addColumn<QString>("statusLine");
        QTest::addColumn<QString>("expected");
        QTest::newRow("live status")
            << true << QString() << "'/h/relay.sh'"
            << "{\"enableAllProjectMcpServers\":true,\"statusLine\":{\"command\":\"'/h/relay.sh'\",\"type\":\"command\"}}";
        // The stop file /e/it's is quoted for the shell as '/e/it'\''s', JSON then doubles the
        // backslash, and the C++ literal doubles it again. The status line r comes out unchanged:
        // the caller has to pass it already quoted.
        QTest::newRow("worker")
            << true << "/e/it's" << "r"
            << "{\"enableAllProjectMcpServers\":true,\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"touch '/e/it'\\\\''s'\",\"type\":\"command\"}]}]},\"statusLine\":{\"command\":\"r\",\"type\":\"command\"}}";
        // With enable false the key is left out, not written as false, so the document is empty.
        QTest::newRow("nothing") << false << QString() << QString() << "{}";
    }
    void settingsDocumentShapes()
    {
        QFETCH(bool, enable);
        QFETCH(QString, stopFile);
        QFETCH(QString, statusLine);
        QFETCH(QString, expected);
        const QString json = ClaudeLaunchSettings::json(
            enable, stopFile.isNull() ? std::nullopt : std::optional(stopFile),
            statusLine.isNull() ? std::nullopt : std::optional(statusLine));
        // Compared as text, so compact output and key order are part of the check.
        QCOMPARE(json, expected);
        QVERIFY(jsonToolAccepts(json));
    }

    // The relay's path and the event file both sit under a home with a quote and a blank:
    // the status-line command and the Stop hook still name exactly those files.
    void liveStatusAndTurnFinishUnderAnAwkwardHome()
    {
        const QString home = awkwardDir("home");
        // HOME changes before the provider exists and before any path is worked out, so all paths
        // below fall under the awkward folder.
        HomeOverride override(home);
        ClaudeProvider claude;
        const QUuid id = QUuid::createUuid();

        const QStringList live = claude.liveStatusArgs(id);
        QCOMPARE(live.size(), 2);
        QCOMPARE(live.first(), "--settings");
        QVERIFY(jsonToolAccepts(live[1]));
        const QJsonObject liveDoc = jsonObject(live[1]);
        QVERIFY(!liveDoc.contains("hooks"));
        QCOMPARE(liveDoc["enableAllProjectMcpServers"], QJsonValue(true));
        // Parsing takes off the JSON escaping; what remains is the text the shell will see.
        const QString relayCommand = liveDoc["statusLine"]["command"].toString();
        // Inside single quotes a shell can write a quote only by closing, escaping and reopening,
        // so this sequence shows that the quote in the home path was handled.
        QVERIFY(relayCommand.contains("'\\''"));

        // The quoted relay command runs the relay at its real path.
        const QString relay = ClaudeStatusLine::relayPath();
        QVERIFY(relay.startsWith(home + "/.config/"));
        // The command runs the file directly, so it needs the execute bit.
        QVERIFY(writeFile(relay, "#!/bin/sh\necho relay-ran\n", 0700));
        const Run relayRun = run("sh", {"-c", relayCommand});
        QCOMPARE(relayRun.out, QByteArray("relay-ran\n"));

        const QString eventFile = awkwardDir("events") + "/" + id.toString(QUuid::WithoutBraces);
        const QStringList turn = claude.turnFinishArgs(eventFile, id);
        QCOMPARE(turn.size(), 2);
        QCOMPARE(turn.first(), "--settings");
        QVERIFY(jsonToolAccepts(turn[1]));
        const QJsonObject turnDoc = jsonObject(turn[1]);
        // The turn-finish document repeats the status line, so a session given this document still
        // has its live status.
        QCOMPARE(turnDoc["statusLine"]["command"].toString(), relayCommand);
        const QString hook =
            turnDoc["hooks"]["Stop"][0]["hooks"][0]["command"].toString();
        QCOMPARE(turnDoc["hooks"]["Stop"][0]["hooks"][0]["type"].toString(), "command");
        // The file must be absent before the hook runs, or finding it afterwards would prove
        // nothing.
        QVERIFY(!QFile::exists(eventFile));
        QCOMPARE(run("sh", {"-c", hook}).exitCode, 0);
        QVERIFY(QFile::exists(eventFile));
    }

    void launchEnvironmentNamesSessionAndStatusFolder()
    {
        ClaudeProvider claude;
        const QUuid id = QUuid::fromString(QStringLiteral("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"));
        const auto env = claude.launchEnvironment(id);
        // The exact count makes an extra variable fail the test as well.
        QCOMPARE(env.size(), 2);
        // The id was given in lower case with braces; the variable holds it in upper case without
        // them.
        QCOMPARE(env["QRVN_SESSION_ID"], "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
        QCOMPARE(env["QRVN_STATUS_DIR"], TestHome::path() + "/.config/"
                                             + ProductIdentity::current().configDirName + "/status");
    }

    void crownLaunchWritesPrivateMcpConfig()
    {
        ClaudeProvider claude;
        const CrownSpec spec = crownSpec();
        const std::optional<QStringList> args = claude.crownLaunchArgs(spec);
        QVERIFY(args);
        const QString path = CrownScratch::path("mcp", spec.sessionID, "json");
        // The whole argument list is compared, so order counts. The settings document must equal
        // the one from liveStatusArgs, and the allowed tools come last, one argument per
        // namespaced name.
        QStringList expected{"--mcp-config", path, "--strict-mcp-config", "--settings",
                             claude.liveStatusArgs(spec.sessionID)[1], "--append-system-prompt",
                             spec.systemPrompt, "--disallowedTools", "Agent", "Task",
                             "--allowedTools"};
        expected += spec.namespacedToolNames();
        QCOMPARE(*args, expected);

        // The file holds the control token in its env block, so only the owner may read it.
        QCOMPARE(modeOf(path), 0600);
        const QString config = QString::fromUtf8(contents(path));
        QVERIFY(jsonToolAccepts(config));
        const QJsonObject server = jsonObject(config).value("mcpServers")["quorvane"].toObject();
        QCOMPARE(server["command"].toString(), spec.bridgeCommand);
        // The detour through QVariant turns the string list into a QVariantList, the type on the
        // other side.
        QCOMPARE(server["args"].toArray().toVariantList(), QVariant(spec.bridgeArgs).toList());
        QCOMPARE(server["env"]["QRVN_ORCH_TOKEN"].toString(), spec.bridgeEnv.value("QRVN_ORCH_TOKEN"));
        QCOMPARE(server["env"]["QRVN_ORCH_SOCK"].toString(), spec.bridgeEnv.value("QRVN_ORCH_SOCK"));

        // Closing the session for good takes the token with it.
        claude.discardSessionScratch(spec.sessionID);
        QVERIFY(!QFile::exists(path));
    }

    void crownLaunchIsAbsentWhenTheConfigCannotBeWritten()
    {
        // A folder where the configuration belongs cannot be replaced by a file (this
        // works for root too, where permissions would not stop the write).
        const CrownSpec spec = crownSpec();
        const QString path = CrownScratch::path("mcp", spec.sessionID, "json");
        QVERIFY(QDir().mkpath(path));
        const std::optional<QStringList> args = ClaudeProvider().crownLaunchArgs(spec);
        // Removed before the check, so that a failure does not leave the folder behind.
        QDir().rmdir(path);
        QVERIFY(!args);
    }

    void loginCheckReadsOnlyTheCredentialsFileSize_data()
    {
        QTest::addColumn<QByteArray>("credentials");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("expected");
        // The first two rows both have empty credentials; only the present column tells a missing
        // file from an empty one.
        QTest::newRow("missing") << QByteArray() << false << false;
        QTest::newRow("empty") << QByteArray() << true << false;
        QTest::newRow("one byte") << QByteArray("x") << true << true;
        // Contents are not judged: an unreadable file of some size still counts.
        QTest::newRow("not json") << QByteArray("garbage") << true << true;
    }
    void loginCheckReadsOnlyTheCredentialsFileSize()
    {
        QFETCH(QByteArray, credentials);
        QFETCH(bool, present);
        QFETCH(bool, expected);
        const QString path = TestHome::path() + "/.claude/.credentials.json";
        // Clears what an earlier row or test may have left, or the missing row would find a file.
        QFile::remove(path);
        if (present)
            QVERIFY(writeFile(path, credentials, 0000)); // unreadable: only its size is looked at
        QCOMPARE(ClaudeProvider().isLoggedIn(), expected);
        QFile::remove(path);
    }

    void resumableLog_data()
    {
        QTest::addColumn<QStringList>("savedLines");    // the saved transcript path's file
        QTest::addColumn<QStringList>("otherLines");    // another file of the conversation
        QTest::addColumn<bool>("expected");
        QTest::newRow("saved file holds a message") << QStringList{kUser} << QStringList{} << true;
        QTest::newRow("summary only, nothing else") << QStringList{kSummary} << QStringList{} << false;
        // The other file is named renamed.jsonl and lies in the folder of the working directory,
        // so it cannot be found by a file name made from S1.
        QTest::newRow("summary only, located file has messages")
            << QStringList{kSummary} << QStringList{kSummary, kUser} << true;
        QTest::newRow("no files at all") << QStringList{} << QStringList{} << false;
    }
    void resumableLog()
    {
        QFETCH(QStringList, savedLines);
        QFETCH(QStringList, otherLines);
        QFETCH(bool, expected);
        const QString root = TestHome::makeDir("projects");
        const QString cwd = "/work/my_app";
        std::optional<QString> saved;
        // With no saved lines the path stays std::nullopt, as for a session that never stored one.
        // Otherwise the file goes to the folder of another directory, so only the saved path leads
        // to it.
        if (!savedLines.isEmpty())
            saved = writeTranscript(root, "/elsewhere", "S1.jsonl", savedLines);
        if (!otherLines.isEmpty())
            writeTranscript(root, cwd, "renamed.jsonl", otherLines);
        QCOMPARE(ClaudeProvider().hasResumableLog("S1", saved, cwd, root), expected);
    }

    void discardRemovesTheStatusDocument()
    {
        // A fresh id keeps the status file apart from those of other tests.
        const QUuid id = QUuid::createUuid();
        const QString status = ClaudeStatusLine::statusFilePath(id);
        QVERIFY(writeFile(status, "{}\n"));
        ClaudeProvider().discardSessionScratch(id);
        QVERIFY(!QFile::exists(status));
        ClaudeProvider().discardSessionScratch(id); // nothing left: no error
    }
};

QRVN_TEST(ClaudeProviderTest)
} // namespace TestFile_ClaudeProviderTest

#include "ClaudeProviderTest.moc"
