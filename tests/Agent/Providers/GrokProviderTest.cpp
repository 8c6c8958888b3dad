/*
 * Exercises GrokProvider against real files in a test home: what it passes on the command line,
 * what it leaves in a session's private home, and how it answers about logins and old logs. In the
 * fragment tests a provider call writes a TOML file, which the test reads back, compares with the
 * static builder's text and parses. The launch test then follows that fragment into the composed
 * config.toml. Files are kept apart by session id, and discardSessionScratch clears them. The
 * login test works through process-wide environment variables, so it unsets them again.
 */
#include "Agent/Providers/CrownScratch.h"
#include "Agent/Providers/GrokHome.h"
#include "Agent/Providers/GrokProvider.h"
#include "Agent/Providers/GrokSessionStore.h"
#include "AgentFixtures.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QtTest>

namespace TestFile_GrokProviderTest {
using namespace AgentFixtures;

class GrokProviderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void crownLaunchPutsTheServerIntoTheHome()
    {
        GrokProvider grok;
        CrownSpec spec = crownSpec();
        spec.toolNames = {"spawn", "status"};
        // A lower-case name gives the order check below something to catch: "Q" is 0x51 and "a" is
        // 0x61, so code point order puts QRVN_ORCH_TOKEN first, while a sort that ignores case
        // would put a_lower first.
        spec.bridgeEnv["a_lower"] = "z";
        const std::optional<QStringList> args = grok.crownLaunchArgs(spec);
        QVERIFY(args);
        // Two tool names give two --allow pairs in the order of toolNames, each name prefixed with
        // "quorvane__". The server's command and environment are not among the arguments; they
        // travel in the fragment.
        QCOMPARE(*args, (QStringList{"--rules", spec.systemPrompt, "--no-subagents", "--allow",
                                     "quorvane__spawn", "--allow", "quorvane__status"}));

        const QString fragment =
            QString::fromUtf8(contents(GrokHome::fragmentsFolder(spec.sessionID) + "/10-mcp.toml"));
        QCOMPARE(fragment, GrokProvider::mcpFragment(spec));
        // Keys in code point order: upper-case names before lower-case ones.
        QVERIFY(fragment.indexOf("QRVN_ORCH_TOKEN = ") < fragment.indexOf("a_lower = "));
        // The timeout has to stand before the env header: in TOML a key belongs to the last table
        // opened, so after that header it would become an environment variable of the server.
        QVERIFY(fragment.contains("startup_timeout_sec = 30\n\n[mcp_servers.quorvane.env]\n"));
        const std::optional<QJsonObject> parsed = parseToml(fragment);
        QVERIFY(parsed);
        const QJsonObject server = (*parsed)["mcp_servers"]["quorvane"].toObject();
        QCOMPARE(server["command"].toString(), spec.bridgeCommand);
        // Both sides become variant lists, so the arguments are compared one by one and in order.
        QCOMPARE(server["args"].toArray().toVariantList(), QVariant(spec.bridgeArgs).toList());
        QCOMPARE(server["env"]["QRVN_ORCH_TOKEN"].toString(), spec.bridgeEnv.value("QRVN_ORCH_TOKEN"));
        QCOMPARE(server["env"]["QRVN_ORCH_SOCK"].toString(), spec.bridgeEnv.value("QRVN_ORCH_SOCK"));

        // The composed config carries it too.
        const auto env = grok.launchEnvironment(spec.sessionID);
        // GROK_HOME is set only because crownLaunchArgs has already left a fragment; for a session
        // without fragments launchEnvironment returns an empty map.
        QVERIFY(env.contains("GROK_HOME"));
        const std::optional<QJsonObject> config =
            parseToml(QString::fromUtf8(contents(env["GROK_HOME"] + "/config.toml")));
        QVERIFY(config);
        QCOMPARE((*config)["mcp_servers"]["quorvane"]["command"].toString(), spec.bridgeCommand);
        grok.discardSessionScratch(spec.sessionID);
    }

    void crownLaunchIsAbsentWhenTheFragmentCannotBeWritten()
    {
        const CrownSpec spec = crownSpec();
        // A file where the private home's folder belongs.
        QVERIFY(writeFile(GrokHome::privateHome(spec.sessionID), "x", 0600));
        // The fragments folder cannot be made below a regular file. The result must then be
        // nullopt, not arguments that allow tools of a server the config never names.
        QVERIFY(!GrokProvider().crownLaunchArgs(spec));
        QFile::remove(GrokHome::privateHome(spec.sessionID));
    }

    void toolApprovalWithoutToolsIsEmpty()
    {
        CrownSpec spec = crownSpec();
        spec.toolNames.clear();
        QVERIFY(GrokProvider().crownToolApprovalArgs(spec).isEmpty());
    }

    void turnFinishHookTouchesTheEventFile()
    {
        GrokProvider grok;
        const QUuid id = QUuid::createUuid();
        // The space and the apostrophe test the quoting: the path passes through a shell command
        // that is itself held in a TOML string.
        const QString eventFile = awkwardDir("grok-events") + "/w it's";
        // The hook is delivered through the fragment, so there is nothing to add to the command
        // line.
        QVERIFY(grok.turnFinishArgs(eventFile, id).isEmpty());
        const QString fragment =
            QString::fromUtf8(contents(GrokHome::fragmentsFolder(id) + "/20-turn-finish.toml"));
        QCOMPARE(fragment, GrokProvider::turnFinishFragment(eventFile));
        const std::optional<QJsonObject> parsed = parseToml(fragment);
        QVERIFY(parsed);
        const QJsonObject hook = (*parsed)["hooks"]["Stop"][0]["hooks"][0].toObject();
        QCOMPARE(hook["type"].toString(), "command");
        QCOMPARE(hook["timeout"].toInt(), 10);
        // Parsing undoes the TOML escaping and sh undoes the shell quoting, so the file appears at
        // exactly this path only if both layers are right.
        QCOMPARE(run("sh", {"-c", hook["command"].toString()}).exitCode, 0);
        QVERIFY(QFile::exists(eventFile));
        // A touch that cannot happen still ends the hook successfully.
        const QString blocked = GrokProvider::turnFinishFragment("/nonexistent/dir/x");
        const std::optional<QJsonObject> blockedHook = parseToml(blocked);
        QVERIFY(blockedHook);
        QCOMPARE(run("sh", {"-c", (*blockedHook)["hooks"]["Stop"][0]["hooks"][0]["command"].toString()})
                     .exitCode,
                 0);
        grok.discardSessionScratch(id);
    }

    void loginCheck_data()
    {
        QTest::addColumn<int>("authSize"); // -1: no file
        QTest::addColumn<QString>("apiKey"); // null: unset
        QTest::addColumn<bool>("expected");
        // An existing auth.json decides alone: at size 0 the answer is no, even though a key is
        // set.
        QTest::newRow("empty auth.json beats the key") << 0 << "key" << false;
        QTest::newRow("auth.json with content") << 5 << QString() << true;
        QTest::newRow("no file, key set") << -1 << "key" << true;
        // An empty but non-null string sets the variable to nothing, whereas the null QString in
        // the next row unsets it. Neither counts as a login.
        QTest::newRow("no file, empty key") << -1 << "" << false;
        QTest::newRow("neither") << -1 << QString() << false;
    }
    void loginCheck()
    {
        QFETCH(int, authSize);
        QFETCH(QString, apiKey);
        QFETCH(bool, expected);
        const QString owner = TestHome::makeDir("grok-login");
        qputenv("GROK_HOME", owner.toUtf8());
        if (authSize >= 0)
            QVERIFY(writeFile(owner + "/auth.json", QByteArray(authSize, 'x'), 0600));
        if (apiKey.isNull())
            qunsetenv("XAI_API_KEY");
        else
            qputenv("XAI_API_KEY", apiKey.toUtf8());
        // The answer is kept until the variables are cleared, because a failing QCOMPARE returns
        // at once and would leave them set for later tests.
        const bool loggedIn = GrokProvider().isLoggedIn();
        qunsetenv("XAI_API_KEY");
        qunsetenv("GROK_HOME");
        QCOMPARE(loggedIn, expected);
    }

    void resumableLog_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("expected");
        QTest::newRow("folder named by the id") << "abc" << true;
        QTest::newRow("id with extension") << "abc.jsonl" << true;
        // "abc-2" begins with the wanted id but is a different one, so matching on the prefix
        // alone would resume the wrong session.
        QTest::newRow("id followed by a hyphen") << "abc-2" << false;
        QTest::newRow("other id") << "abd" << false;
    }
    void resumableLog()
    {
        QFETCH(QString, entry);
        QFETCH(bool, expected);
        const QString root = TestHome::makeDir("grok-sessions");
        const QString cwd = "/home/ann/my project";
        // The project folder is the working directory percent-encoded into a single name: each "/"
        // becomes %2F and the space becomes %20.
        const QString folder = root + "/%2Fhome%2Fann%2Fmy%20project";
        QCOMPARE(GrokSessionStore::projectFolderName(cwd), "%2Fhome%2Fann%2Fmy%20project");
        QVERIFY(writeFile(folder + "/" + entry, "{}"));
        QCOMPARE(GrokProvider().hasResumableLog("abc", std::nullopt, cwd, root), expected);
        // The same id and root with another working directory find nothing, so a log counts only
        // for the project it was written in.
        QVERIFY(!GrokProvider().hasResumableLog("abc", std::nullopt, "/other", root));
    }

    void discardRemovesStateFileAndHome()
    {
        const QUuid id = QUuid::createUuid();
        GrokProvider().discardSessionScratch(id); // nothing there: nothing happens
        const QString state = CrownScratch::path("grok-state", id, "log");
        QVERIFY(writeFile(state, "idle\n", 0600));
        QVERIFY(GrokHome::addFragment(id, "30-state", "x = 1\n"));
        // One call has to remove both the state log and the private home with its fragment.
        GrokProvider().discardSessionScratch(id);
        QVERIFY(!QFile::exists(state));
        QVERIFY(!QFileInfo::exists(GrokHome::privateHome(id)));
    }
};

QRVN_TEST(GrokProviderTest)
} // namespace TestFile_GrokProviderTest

#include "GrokProviderTest.moc"
