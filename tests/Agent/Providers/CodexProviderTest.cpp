/*
 * Checks how the Codex provider passes settings as TOML overrides and how it finds logins and
 * saved conversations. Values go out as "-c key=value" pairs, and the tests read them back through
 * a TOML parser, then run the resulting commands to see what a child process really receives. For
 * a crowned session the provider also writes a launcher script that sets the bridge's environment
 * and then becomes the bridge, which keeps the token out of argument lists. Launchers are removed
 * with discardSessionScratch, and tests that use the shared test home clean up their own login
 * files and rollouts.
 */
#include "Agent/Limits/CodexCredentialsReader.h"
#include "Agent/Providers/CodexProvider.h"
#include "Agent/Providers/CrownScratch.h"
#include "Agent/Providers/TOMLLiteral.h"
#include "Agent/Watchers/CodexRolloutLocator.h"
#include "AgentFixtures.h"
#include "EnvironmentVariable.h"
#include "ShellQuote.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QStandardPaths>
#include <QtTest>

namespace TestFile_CodexProviderTest {
using namespace AgentFixtures;

namespace {
// One "-c key=value" override as Codex's TOML parser would read it.
std::optional<QJsonObject> overrideValue(const QString &keyValue)
{
    // An override is a complete TOML line once it ends in a newline. The result is empty when the
    // text does not parse, so callers check it before looking up keys.
    return parseToml(keyValue + "\n");
}
}

class CodexProviderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void tomlStringRoundTrips_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("literal");
        QTest::newRow("plain") << "high" << "\"high\"";
        QTest::newRow("empty") << "" << "\"\"";
        // The slash must stay bare: some JSON writers emit \/, which JSON accepts but TOML does
        // not know as an escape.
        QTest::newRow("escapes, slash kept")
            << "a\n\tb \"q\" \\ c/d" << "\"a\\n\\tb \\\"q\\\" \\\\ c/d\"";
        // TOML forbids a raw DEL in a string although JSON allows it, so U+007F must be escaped
        // like the control characters below U+0020.
        QTest::newRow("controls and DEL") << QString("x\x01y\x7fz") << "\"x\\u0001y\\u007fz\"";
        QTest::newRow("non-ASCII kept") << QString::fromUtf8("café ✓") << QString::fromUtf8("\"café ✓\"");
    }
    void tomlStringRoundTrips()
    {
        QFETCH(QString, text);
        QFETCH(QString, literal);
        // Three checks on one literal: its exact text, its value after TOML parsing, and its
        // validity as JSON. It has to hold in both notations.
        QCOMPARE(TOMLLiteral::string(text), literal);
        const std::optional<QJsonObject> toml = parseToml("v = " + literal + "\n");
        QVERIFY(toml);
        QCOMPARE((*toml)["v"].toString(), text);
        QVERIFY(jsonToolAccepts(literal));
    }

    // The launcher hands the bridge its environment from the file, not from argv, and
    // passes Codex's arguments on unchanged, whatever quotes and blanks the paths hold.
    void bridgeLauncherRunsTheBridgeWithItsEnvironment()
    {
        const QString dir = awkwardDir("bridge");
        // The fake bridge writes this file next to itself, finding the folder through its own $0.
        const QString record = dir + "/record";
        const QString bridge = dir + "/fake bridge's";
        // Writes one line per argument, then appends the two variables. An argument split at a
        // blank would show as two lines.
        QVERIFY(writeFile(bridge,
                          "#!/bin/sh\n"
                          "out=\"$(dirname \"$0\")/record\"\n"
                          "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done > \"$out\"\n"
                          "printf 'sock=%s\\ntoken=%s\\n' \"$QRVN_ORCH_SOCK\" \"$QRVN_ORCH_TOKEN\" >> \"$out\"\n",
                          0755));
        CodexProvider codex;
        CrownSpec spec = crownSpec(bridge);
        // The quote, the dollar sign and the backticks would each change or break the value if the
        // launcher quoted it loosely. It must arrive letter for letter.
        spec.bridgeEnv["QRVN_ORCH_TOKEN"] = "O'Brien $HOME `x`";
        const std::optional<QStringList> args = codex.crownBridgeArgs(spec);
        QVERIFY(args);
        const QString launcher = CrownScratch::path("codex-bridge", spec.sessionID, "sh");
        // Codex starts the file itself, so it must be executable, and it carries the token, so
        // nobody but the owner gets access.
        QCOMPARE(modeOf(launcher), 0700);

        // Codex starts the declared command with the declared args.
        const std::optional<QJsonObject> command = overrideValue((*args)[1]);
        const std::optional<QJsonObject> declaredArgs = overrideValue((*args)[3]);
        QVERIFY(command && declaredArgs);
        QCOMPARE((*command)["mcp_servers"]["quorvane"]["command"].toString(), launcher);
        QStringList argv;
        for (const QJsonValue &v : (*declaredArgs)["mcp_servers"]["quorvane"]["args"].toArray())
            argv.append(v.toString());
        QCOMPARE(argv, spec.bridgeArgs);
        // No environment is handed to run here; the socket and token that the bridge records are
        // expected to come from the launcher file.
        QCOMPARE(run(launcher, argv).exitCode, 0);

        // Built in the order in which the fake bridge writes: arguments first, then the socket,
        // then the token.
        QByteArray expected;
        for (const QString &a : spec.bridgeArgs)
            expected += "arg=" + a.toUtf8() + "\n";
        expected += "sock=" + spec.bridgeEnv["QRVN_ORCH_SOCK"].toUtf8() + "\n";
        expected += "token=O'Brien $HOME `x`\n";
        QCOMPARE(contents(record), expected);

        // The launcher holds the token, so it has to go when the session is discarded.
        codex.discardSessionScratch(spec.sessionID);
        QVERIFY(!QFile::exists(launcher));
    }

    // Every program on the way from the launcher to the bridge shows its arguments to all
    // local users in /proc: the token may reach the bridge only through its environment.
    void bridgeLauncherKeepsTheTokenOutOfArgumentLists()
    {
        const QString dir = awkwardDir("bridge-argv");
        const QString tools = dir + "/tools";
        QVERIFY(QDir().mkpath(tools));
        const QString argvLog = dir + "/argv";
        // A stand-in for env(1) that logs its argv before it runs the real one.
        const QString realEnv = QStandardPaths::findExecutable("env");
        QVERIFY(!realEnv.isEmpty());
        // Calls the real program by its absolute path, since a search on the changed PATH would
        // find this wrapper again and loop. The log path is quoted because its folder name is
        // awkward on purpose.
        QVERIFY(writeFile(tools + "/env",
                          "#!/bin/sh\n"
                          "printf '%s\\n' \"env $*\" >> " + ShellQuote::word(argvLog).toUtf8() + "\n"
                          "exec " + ShellQuote::word(realEnv).toUtf8() + " \"$@\"\n",
                          0755));
        const QString bridge = dir + "/bridge";
        // Logs its own arguments to the same file and stores the token it got from the
        // environment, without a newline, so the stored text can be compared exactly.
        QVERIFY(writeFile(bridge,
                          "#!/bin/sh\n"
                          "printf '%s\\n' \"bridge $*\" >> " + ShellQuote::word(argvLog).toUtf8() + "\n"
                          "printf '%s' \"$QRVN_ORCH_TOKEN\" > \"$(dirname \"$0\")/token\"\n",
                          0755));
        // Has no character that a shell would treat specially, so if it were passed as an argument
        // it would appear unchanged in the log and a plain substring search would find it.
        const QString token = "f00dfeedcafe0123456789abcdef0123456789abcdef0123456789abcdef0123";
        CodexProvider codex;
        CrownSpec spec = crownSpec(bridge);
        spec.bridgeEnv["QRVN_ORCH_TOKEN"] = token;
        QVERIFY(codex.crownBridgeArgs(spec));
        const QString launcher = CrownScratch::path("codex-bridge", spec.sessionID, "sh");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The tools folder comes first, so a launcher that calls env by name gets the logging
        // wrapper.
        env.insert("PATH", tools + ":" + env.value("PATH"));
        QCOMPARE(run(launcher, spec.bridgeArgs, {}, env).exitCode, 0);
        // Proves that the token did arrive. Without this, a launcher that dropped it would pass
        // the check on the log below.
        QCOMPARE(contents(dir + "/token"), token.toUtf8());
        const QByteArray argv = contents(argvLog);
        // The log must hold the bridge's own line, or the missing token would only mean that
        // nothing was logged.
        QVERIFY2(argv.contains("bridge "), argv.constData());
        QVERIFY2(!argv.contains(token.toUtf8()), argv.constData());
        codex.discardSessionScratch(spec.sessionID);
    }

    void launcherTextIsExact()
    {
        // The variables come out in character-code order whatever order they are given in: B, then
        // a, then b. An empty value is still exported, as a='', and the quote in O'Brien becomes
        // '\''.
        const QByteArray text = CodexProvider::bridgeLauncherScript(
            "/opt/q/quorvane", {{"b", "x"}, {"B", "O'Brien"}, {"a", ""}});
        QCOMPARE(text, QByteArray("#!/bin/sh\n"
                                  "# Written by Quorvane for one crowned Codex session. Carries the control\n"
                                  "# socket + token in the file (mode 0600) instead of argv.\n"
                                  "export B='O'\\''Brien' a='' b='x'; exec '/opt/q/quorvane' \"$@\"\n"));
        // With no variables the export part is left out altogether, since a bare export would
        // print the shell's environment list to standard output.
        QCOMPARE(CodexProvider::bridgeLauncherScript("/q", {}),
                 QByteArray("#!/bin/sh\n"
                            "# Written by Quorvane for one crowned Codex session. Carries the control\n"
                            "# socket + token in the file (mode 0600) instead of argv.\n"
                            "exec '/q' \"$@\"\n"));
    }

    void crownLaunchIsTwelveTomlOverrides()
    {
        CodexProvider codex;
        const CrownSpec spec = crownSpec();
        const std::optional<QStringList> args = codex.crownLaunchArgs(spec);
        QVERIFY(args);
        // Six overrides, each with its own "-c" before it.
        QCOMPARE(args->size(), 12);
        const QString launcher = CrownScratch::path("codex-bridge", spec.sessionID, "sh");
        // Entries that end in an equals sign check only the key here; their values are compared
        // after parsing.
        const QStringList keys{"mcp_servers.quorvane.command=", "mcp_servers.quorvane.args=",
                               "mcp_servers.quorvane.startup_timeout_sec=30",
                               "developer_instructions=", "agents.enabled=false",
                               "mcp_servers.quorvane.enabled_tools="};
        // Every override, read as one TOML document, as Codex layers them over its config.
        QStringList lines;
        // Steps over pairs: at i = 6, argument 6 must be "-c" and argument 7 must start with
        // keys[3], the developer instructions.
        for (int i = 0; i < 12; i += 2) {
            QCOMPARE((*args)[i], "-c");
            QVERIFY2((*args)[i + 1].startsWith(keys[i / 2]), qPrintable((*args)[i + 1]));
            lines.append((*args)[i + 1]);
        }
        // TOML does not allow a key to be defined twice, so reading the lines together also
        // catches overrides that clash with each other.
        const std::optional<QJsonObject> parsed = parseToml(lines.join('\n') + '\n');
        QVERIFY(parsed);
        const QJsonObject &all = *parsed;
        QCOMPARE(all["developer_instructions"].toString(), spec.systemPrompt);
        // Index 7 is the developer instructions override. An escaped slash there would not be
        // valid TOML.
        QVERIFY(!(*args)[7].contains("\\/"));
        QCOMPARE(all["agents"]["enabled"], QJsonValue(false));
        const QJsonObject server = all["mcp_servers"]["quorvane"].toObject();
        QCOMPARE(server["command"].toString(), launcher);
        // The prefix check above would also accept 300; this pins the number.
        QCOMPARE(server["startup_timeout_sec"].toInt(), 30);
        // Codex gets the bare tool names, while the Claude launch uses the namespaced ones.
        QCOMPARE(server["enabled_tools"].toArray().toVariantList(), QVariant(spec.toolNames).toList());
    }

    void effortAndSystemPromptArguments()
    {
        CodexProvider codex;
        QCOMPARE(codex.reasoningEffortArgs(""), QStringList{}); // no effort word, no override
        QCOMPARE(codex.reasoningEffortArgs("high"),
                 (QStringList{"-c", "model_reasoning_effort=\"high\""}));
        // The prompt goes through the same escaping as other strings: quote, newline and tab are
        // escaped, the slash is not.
        QCOMPARE(codex.appendSystemPromptArgs("a\"b\n\tc/d"),
                 (QStringList{"-c", "developer_instructions=\"a\\\"b\\n\\tc/d\""}));
    }

    void notifyTouchesTheEventFile()
    {
        // The blank and the quote in the file name test the quoting inside the shell command.
        const QString eventFile = awkwardDir("events") + "/worker it's";
        const QStringList args = CodexProvider().turnFinishArgs(eventFile, QUuid::createUuid());
        QCOMPARE(args.size(), 2);
        QCOMPARE(args[0], "-c");
        QVERIFY(args[1].startsWith("notify=["));
        // Without the key, what is left must be a JSON array as well as a TOML one.
        const QString array = args[1].mid(QStringLiteral("notify=").size());
        QVERIFY(jsonToolAccepts(array));
        const std::optional<QJsonObject> toml = overrideValue(args[1]);
        QVERIFY(toml);
        const QJsonArray notify = (*toml)["notify"].toArray();
        // Program, "-c" and script are separate elements, so only the script itself needs shell
        // quoting.
        QCOMPARE(notify.size(), 3);
        QCOMPARE(notify[0].toString(), "/bin/sh");
        QCOMPARE(notify[1].toString(), "-c");
        // Codex appends its JSON payload as one more argument.
        QCOMPARE(run(notify[0].toString(), {notify[1].toString(), notify[2].toString(), "{\"type\":\"x\"}"})
                     .exitCode,
                 0);
        QVERIFY(QFile::exists(eventFile));
    }

    void loginCheckReadsAuthJson_data()
    {
        // Empty bytes stand for no file at all; the test writes auth.json only when there is
        // something to write.
        QTest::addColumn<QByteArray>("auth");
        QTest::addColumn<bool>("expected");
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("tokens with access token")
            << QByteArray("{\"tokens\":{\"access_token\":\"at\",\"account_id\":\"acc\",\"refresh_token\":\"rt\"}}") << true;
        QTest::newRow("empty access token") << QByteArray("{\"tokens\":{\"access_token\":\"\"}}") << false;
        // An API key alone does not count as credentials here: the check needs a non-empty access
        // token inside tokens.
        QTest::newRow("no tokens") << QByteArray("{\"OPENAI_API_KEY\":\"sk\"}") << false;
        QTest::newRow("tokens not an object") << QByteArray("{\"tokens\":\"at\"}") << false;
        QTest::newRow("not json") << QByteArray("{") << false;
    }
    void loginCheckReadsAuthJson()
    {
        QFETCH(QByteArray, auth);
        QFETCH(bool, expected);
        const QString path = TestHome::path() + "/.codex/auth.json";
        QFile::remove(path);
        if (!auth.isEmpty())
            QVERIFY(writeFile(path, auth, 0600));
        // What the provider reads of auth.json. Limits the process's shared service holds
        // (a test before this one may have given it some) count as logged in too, so only
        // a login is checked through the provider itself.
        QCOMPARE(CodexCredentialsReader().readCredentials().has_value(), expected);
        // The opposite is not asserted, because limits held by the process could make isLoggedIn
        // true without a file.
        if (expected)
            QVERIFY(CodexProvider().isLoggedIn());
        QFile::remove(path);
    }

    void credentialsParseFields()
    {
        // The refresh token is a number here. A field of the wrong type reads as absent and does
        // not make the whole parse fail.
        const auto full = CodexCredentialsReader::parse(
            "{\"tokens\":{\"access_token\":\"at\",\"account_id\":\"acc\",\"refresh_token\":7}}");
        QVERIFY(full);
        QCOMPARE(full->accessToken, "at");
        QCOMPARE(full->accountId, std::optional<QString>("acc"));
        QVERIFY(!full->refreshToken);
    }

    void resumableLog()
    {
        const QString root = TestHome::makeDir("codex-sessions");
        // The content is an empty object, so the id abc can be found only in the file name.
        QVERIFY(writeFile(root + "/2025/03/07/rollout-2025-03-07T10-00-00-abc.jsonl", "{}\n"));
        CodexProvider codex;
        QVERIFY(codex.hasResumableLog("abc", std::nullopt, "/w", root));
        // A saved path whose file is gone falls back to the search by id.
        QVERIFY(codex.hasResumableLog("abc", root + "/gone.jsonl", "/w", root));
        QVERIFY(!codex.hasResumableLog("zzz", root + "/gone.jsonl", "/w", root));
        // An existing saved file is enough by itself, even though its name does not contain the id
        // zzz.
        QVERIFY(codex.hasResumableLog("zzz", root + "/2025/03/07/rollout-2025-03-07T10-00-00-abc.jsonl",
                                      "/w", root));
    }

    // An owner who moved Codex's home with CODEX_HOME: Codex files its sign-in and its
    // rollouts there, and the tab's login check, its rollout search and the resume of its
    // saved conversation look there too, not in an empty ~/.codex.
    void filesOfTheOwnersCodexHome_data()
    {
        QTest::addColumn<QString>("setting"); // "-": unset; "": set but empty; else moved
        QTest::newRow("default home") << "-";
        QTest::newRow("CODEX_HOME set") << "owner codex home";
        QTest::newRow("CODEX_HOME set but empty") << "";
    }
    void filesOfTheOwnersCodexHome()
    {
        QFETCH(QString, setting);
        EnvironmentVariable codexHome("CODEX_HOME");
        QString home = TestHome::path() + "/.codex";
        if (setting == QLatin1String("-")) {
            // home keeps its default here and in the empty case below: a CODEX_HOME that is set
            // but empty counts as unset.
            codexHome.unset();
        } else if (setting.isEmpty()) {
            codexHome.set(QByteArray());
        } else {
            home = TestHome::makeDir(setting);
            codexHome.set(QFile::encodeName(home));
        }
        const QString project = TestHome::makeDir(QStringLiteral("codex-home-project"));
        const QString id = QStringLiteral("019a0000-1111-7222-8333-444455556666");
        // Taken once, so the folder and the file name agree even if midnight passes during the
        // test.
        const QDate today = QDate::currentDate();
        const QString rollout = home + "/sessions/" + today.toString("yyyy/MM/dd") + "/rollout-"
                                + today.toString("yyyy-MM-dd") + "T10-00-00-" + id + ".jsonl";
        // The cwd in this first record names the project; nothing in the path does.
        QVERIFY(writeFile(rollout,
                          QStringLiteral("{\"type\":\"session_meta\",\"payload\":{\"id\":\"%1\",\"cwd\":\"%2\"}}\n")
                              .arg(id, project)
                              .toUtf8()));
        QVERIFY(writeFile(home + "/auth.json", "{\"tokens\":{\"access_token\":\"at\"}}", 0600));
        // Also runs when a check below fails. Two of the rows write into the shared default home,
        // where leftover files would change what other tests see.
        auto cleanUp = qScopeGuard([home] {
            QDir(home + "/sessions").removeRecursively();
            QFile::remove(home + "/auth.json");
        });

        // Created after CODEX_HOME is set, so the provider sees this row's value whenever it reads
        // it.
        CodexProvider codex;
        QCOMPARE(codex.sessionLogRoot(), home + "/sessions");
        QCOMPARE(CodexCredentialsReader().readCredentials().has_value(), true);
        QVERIFY(codex.hasResumableLog(id, std::nullopt, project, codex.sessionLogRoot()));
        // The search is given only the project, not the session id, and must return the very file
        // written above.
        QCOMPARE(CodexRolloutLocator::findLatestRollout(project, std::nullopt, std::nullopt, {}),
                 std::optional<QString>(rollout));
    }
};

QRVN_TEST(CodexProviderTest)
} // namespace TestFile_CodexProviderTest

#include "CodexProviderTest.moc"
