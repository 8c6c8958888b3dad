/*
 * Checks the agent providers and their registry against tables of expected answers: lookup by id,
 * fixed values, launch and crown arguments, and the shell's idle behaviour. Rows name a provider
 * by id, byId turns the id into an object, and the answers are flattened into strings or lists so
 * that one comparison covers a group of hooks. BridgedClaude counts its calls, which shows how far
 * the composition of crown arguments gets. Recorded events and environment variables are shared by
 * the whole process, so event counts are compared as differences and GROK_HOME is unset around its
 * use.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Providers/ClaudeProvider.h"
#include "Agent/Providers/CodexProvider.h"
#include "Agent/Providers/CrownSpec.h"
#include "Agent/Providers/GrokProvider.h"
#include "Agent/Terminal/NullStateMonitor.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Watchers/UsageWatching.h"
#include "AgentFixtures.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_AgentRegistryTest {
namespace {
using Ref = std::shared_ptr<const AgentProvider>;

// The shell is built here because the registry answers "shell" with Claude, as the lookup table
// expects; a shell row sent through the registry would test the wrong provider. A mistyped id also
// comes back as Claude, which is why values() compares the id before anything else.
Ref byId(const QString &id)
{
    if (id == QLatin1String("shell"))
        return std::make_shared<const ShellProvider>();
    return AgentRegistry::provider(id);
}

// Only the tool list differs between callers. The server name feeds the expected approval words:
// "quorvane" with tool "spawn" gives mcp__quorvane__spawn. The session id is new on each call, so
// no expectation may depend on it.
CrownSpec sampleSpec(const QStringList &tools)
{
    CrownSpec spec;
    spec.serverName = QStringLiteral("quorvane");
    spec.bridgeCommand = QStringLiteral("/opt/app/quorvane");
    spec.bridgeArgs = {QStringLiteral("mcp-bridge"), QStringLiteral("--session"),
                       QStringLiteral("ABC")};
    // The comma, blank and apostrophe show whether the prompt stays whole: the launch test expects
    // it back as one list entry without added quoting.
    spec.systemPrompt = QStringLiteral("Lead, don't code.");
    spec.toolNames = tools;
    spec.sessionID = QUuid::createUuid();
    return spec;
}

// Claude Code's own crown hooks behind a bridge step that the test decides, so the
// composition can be seen with and without bridge arguments.
class BridgedClaude final : public AgentProvider
{
public:
    // A list ends up at the front of the crown launch arguments; nullopt makes the whole launch
    // answer nullopt.
    explicit BridgedClaude(std::optional<QStringList> bridge) : m_bridge(std::move(bridge)) {}
    QString id() const override { return m_claude.id(); }
    QString displayName() const override { return m_claude.displayName(); }
    QColor accentColor() const override { return m_claude.accentColor(); }
    AgentMarkStyle markStyle() const override { return m_claude.markStyle(); }
    QString binaryName() const override { return m_claude.binaryName(); }
    // An empty command and a null monitor are enough, because the tests call only crownLaunchArgs
    // on this class and then read its counters.
    QString resolveLaunchCommand(const QString &) const override { return {}; }
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override
    {
        return nullptr;
    }
    // Counted apart from the other hooks, so a test can tell that the bridge was asked once and
    // that its refusal stopped the rest.
    std::optional<QStringList> crownBridgeArgs(const CrownSpec &) const override
    {
        ++m_bridgeAsked;
        return m_bridge;
    }
    // This hook and the next two share one counter, since the test only needs to know whether any
    // of them ran. They forward to the real provider, so the composed words are Claude's own and
    // not a copy kept here.
    QStringList appendSystemPromptArgs(const QString &p) const override
    {
        ++m_hooksAsked;
        return m_claude.appendSystemPromptArgs(p);
    }
    QStringList crownNoSubagentArgs() const override
    {
        ++m_hooksAsked;
        return m_claude.crownNoSubagentArgs();
    }
    QStringList crownToolApprovalArgs(const CrownSpec &spec) const override
    {
        ++m_hooksAsked;
        return m_claude.crownToolApprovalArgs(spec);
    }
    // Mutable because the counting happens inside const overrides.
    mutable int m_bridgeAsked = 0;
    mutable int m_hooksAsked = 0;

private:
    // Held as a member and not used as the base: crownLaunchArgs is inherited from AgentProvider
    // and called on this object, so its virtual calls reach the counting overrides above.
    ClaudeProvider m_claude;
    std::optional<QStringList> m_bridge;
};

// Flattens a tier map into one comparable string of key=value pairs in the map's iteration order,
// for example "heavy=high,light=low,standard=medium". The expected rows list the keys
// alphabetically, so they rely on a map that iterates by key. An empty map gives an empty string.
QString tierText(const AgentProvider::TierMap &map)
{
    QStringList parts;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        parts.append(it.key() + QLatin1Char('=') + it.value());
    return parts.join(QLatin1Char(','));
}
}

// QtTest runs a slot once per row when a slot of the same name with the suffix _data exists, and
// once otherwise. A failing QCOMPARE or QVERIFY returns from the slot at once, so the checks after
// it do not run for that row.
class AgentRegistryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Ids match exactly. Another case, a leading blank, an empty string or an unknown word is not
    // repaired and not refused, but answered with the default provider.
    void lookup_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("expected");
        QTest::newRow("claude") << "claude" << "claude";
        QTest::newRow("codex") << "codex" << "codex";
        QTest::newRow("grok") << "grok" << "grok";
        QTest::newRow("shell is not an agent") << "shell" << "claude";
        QTest::newRow("case matters") << "Claude" << "claude";
        QTest::newRow("case matters for codex") << "CODEX" << "claude";
        QTest::newRow("no trimming") << " codex" << "claude";
        QTest::newRow("empty") << "" << "claude";
        QTest::newRow("unknown") << "gemini" << "claude";
    }
    void lookup()
    {
        QFETCH(QString, id);
        QFETCH(QString, expected);
        QCOMPARE(AgentRegistry::provider(id)->id(), expected);
    }

    void order()
    {
        QStringList all, crownable;
        for (const auto &p : AgentRegistry::all())
            all.append(p->id());
        for (const auto &p : AgentRegistry::crownable())
            crownable.append(p->id());
        // Sequence matters as well as membership, and both lists must agree. A provider added to
        // the registry or moved within it needs the same change here.
        const QStringList expected{"claude", "codex", "grok"};
        QCOMPARE(all, expected);
        QCOMPARE(crownable, expected);
        QCOMPARE(AgentRegistry::defaultProvider()->id(), QStringLiteral("claude"));
        // The default is a provider of its own, not the first entry of `all`.
        QVERIFY(AgentRegistry::defaultProvider() != AgentRegistry::all().first());
        // This compares pointers, not ids: an unknown id must hand back the very object that
        // defaultProvider() returns, so the default has to be one kept instance and not a new one
        // per call.
        QVERIFY(AgentRegistry::provider("gemini") == AgentRegistry::defaultProvider());
    }

    // Every answer that is a fixed value, per provider.
    void values_data()
    {
        // Rows are filled by position, so a new column needs a value at the same place in all four
        // rows. QtTest checks the streamed types only at run time.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("names"); // display, short, binary
        QTest::addColumn<QColor>("accent");
        QTest::addColumn<int>("mark");
        QTest::addColumn<QStringList>("models");
        QTest::addColumn<QStringList>("efforts");
        QTest::addColumn<QString>("effortCommand"); // for "high"; "-" when absent
        QTest::addColumn<QStringList>("resume");
        QTest::addColumn<QStringList>("separator");
        QTest::addColumn<QStringList>("attach");
        QTest::addColumn<QStringList>("sandbox"); // subpaths, then "|", then files
        QTest::addColumn<QStringList>("markers");
        QTest::addColumn<QString>("flags"); // one, echo, recap, chat, crown, logged in
        QTest::addColumn<QStringList>("effortArgs");
        QTest::addColumn<QStringList>("autonomy"); // sandboxed, then "|", then not
        QTest::addColumn<QStringList>("modelArgs");
        QTest::addColumn<QString>("tiers"); // models ";" efforts
        QTest::addColumn<QStringList>("crownHooks"); // prompt args "|" no-subagent args

        using S = QStringList;
        // The flag digits follow the order named at their column, so 111110 means that all but the
        // last answer are true. That last digit is 0 in every row, so the run needs an environment
        // in which no provider counts as logged in.
        QTest::newRow("claude")
            << "claude" << S{"Claude Code", "Claude", "claude"} << QColor(255, 149, 0)
            << int(AgentMarkStyle::asterisk) << S{"fable", "opus", "sonnet", "haiku"}
            << S{"low", "medium", "high", "xhigh", "max"} << "/effort high"
            << S{"--resume", "X"} << S{"--"} << S{"agents"} << S{".claude", "|", ".claude.json"}
            << S{} << "111110" << S{}
            << S{"--permission-mode", "bypassPermissions", "|", "--permission-mode", "acceptEdits"}
            << S{"--model", "m"} << "heavy=fable,light=haiku,standard=sonnet;"
            << S{"--append-system-prompt", "P", "|", "--disallowedTools", "Agent", "Task"};
        // With no typed effort command, Codex shows "-" and takes the effort as a config override
        // whose value keeps its inner quotes. The lone "|" for autonomy means that neither setting
        // adds arguments, and the leading ";" in the tiers means that there are tier efforts but
        // no tier models.
        QTest::newRow("codex")
            << "codex" << S{"Codex", "Codex", "codex"} << QColor(52, 199, 89)
            << int(AgentMarkStyle::knot) << S{"gpt-5-codex", "gpt-5"} << S{} << "-"
            << S{"resume", "X"} << S{"--"} << S{} << S{".codex", "|", ".codex.json"} << S{}
            << "000010" << S{"-c", "model_reasoning_effort=\"high\""} << S{"|"} << S{"-m", "m"}
            << ";heavy=high,light=low,standard=medium"
            << S{"-c", "developer_instructions=\"P\"", "|", "-c", "agents.enabled=false"};
        // Grok is the one row with both a typed effort command and an effort launch argument, and
        // the one with startup failure markers. Its sandbox list ends in "|" because it has a
        // writable folder but no single files.
        QTest::newRow("grok")
            << "grok" << S{"Grok Build", "Grok", "grok"} << QColor(175, 82, 222)
            << int(AgentMarkStyle::bolt) << S{"grok-4.6", "grok-4.5"}
            << S{"low", "medium", "high", "xhigh"} << "/effort high" << S{"--resume", "X"}
            << S{"--"} << S{} << S{".grok", "|"}
            << S{"Session creation failed", "Couldn't create session", "FS_PERMISSION_DENIED"}
            << "000010" << S{"--reasoning-effort", "high"}
            << S{"--permission-mode", "bypassPermissions", "|", "--permission-mode", "acceptEdits"}
            << S{"--model", "m"} << ";heavy=high,light=low,standard=medium"
            << S{"--rules", "P", "|", "--no-subagents"};
        // The shell leaves nearly everything empty. What remains in those columns, "|" and ";",
        // comes from the way values() joins two empty halves.
        QTest::newRow("shell")
            << "shell" << S{"Terminal", "Terminal", ""} << QColor(50, 212, 222)
            << int(AgentMarkStyle::terminal) << S{} << S{} << "-" << S{} << S{} << S{}
            << S{"|"} << S{} << "000000" << S{} << S{"|"} << S{} << ";" << S{"|"};
    }
    void values()
    {
        QFETCH(QString, id);
        QFETCH(QStringList, names);
        QFETCH(QColor, accent);
        QFETCH(int, mark);
        QFETCH(QStringList, models);
        QFETCH(QStringList, efforts);
        QFETCH(QString, effortCommand);
        QFETCH(QStringList, resume);
        QFETCH(QStringList, separator);
        QFETCH(QStringList, attach);
        QFETCH(QStringList, sandbox);
        QFETCH(QStringList, markers);
        QFETCH(QString, flags);
        QFETCH(QStringList, effortArgs);
        QFETCH(QStringList, autonomy);
        QFETCH(QStringList, modelArgs);
        QFETCH(QString, tiers);
        QFETCH(QStringList, crownHooks);

        const Ref p = byId(id);
        // Comes first so that a row whose id fell back to Claude stops here, and not at some later
        // field with a misleading difference.
        QCOMPARE(p->id(), id);
        // The extra parentheses are needed because the preprocessor does not treat braces as
        // grouping and would split the macro's arguments at the inner commas.
        QCOMPARE((QStringList{p->displayName(), p->shortName(), p->binaryName()}), names);
        QCOMPARE(p->accentColor(), accent);
        QCOMPARE(int(p->markStyle()), mark);
        QCOMPARE(p->selectableModels(), models);
        QCOMPARE(p->selectableEfforts(), efforts);
        // Absence is turned into "-", so a provider that returned an empty command would still
        // differ from one that returns none.
        QCOMPARE(p->effortCommand("high").value_or("-"), effortCommand);
        QCOMPARE(p->resumeArguments("X"), resume);
        QCOMPARE(p->promptSeparatorArgs(), separator);
        QCOMPARE(p->attachArguments(), attach);
        // The divider keeps the two lists apart: an entry that moved from the folders to the files
        // would leave a plain concatenation unchanged, but here it changes its place relative to
        // "|".
        QCOMPARE(p->sandboxWritableHomeSubpaths() + QStringList{"|"} + p->sandboxWritableHomeFiles(),
                 sandbox);
        QCOMPARE(p->startupFailureMarkers(), markers);
        QString actualFlags;
        // The order of this list must match the digits in the flags column. Comparing one string
        // shows all six answers in a single failure.
        for (bool f : {p->submitsTextAndEnterInOneWrite(), p->verifiesSubmitByEcho(),
                       p->canBuildSessionRecap(), p->canBuildChatFeed(), p->canBeCrowned(),
                       p->isLoggedIn()})
            actualFlags += f ? QLatin1Char('1') : QLatin1Char('0');
        QCOMPARE(actualFlags, flags);
        QCOMPARE(p->reasoningEffortArgs("high"), effortArgs);
        QCOMPARE(p->autonomyArgs(true) + QStringList{"|"} + p->autonomyArgs(false), autonomy);
        QCOMPARE(p->modelLaunchArgs("m"), modelArgs);
        QCOMPARE(tierText(p->tierModels()) + QLatin1Char(';') + tierText(p->tierEfforts()), tiers);
        QCOMPARE(p->appendSystemPromptArgs("P") + QStringList{"|"} + p->crownNoSubagentArgs(),
                 crownHooks);
        // Reads as "if there is an answer, the provider must be one of these". For Claude, and for
        // Codex in the second check, either result passes; for the others an answer is a failure.
        QVERIFY(!p->liveSessionIDs() || id == QLatin1String("claude"));
        QVERIFY(p->limitsService() == nullptr || id == QLatin1String("claude")
                || id == QLatin1String("codex"));
    }

    // Conversation ids come from saved tabs and transcripts, model and effort words from
    // the catalog's outside sources: on the tools' command line or typed into them, a
    // word of another form would be an option or a command. It never gets there, and each
    // refusal is recorded; the tools' own forms pass unchanged.
    void outsideWordsAtTheProviderBoundary_data()
    {
        // A row sends one word through one of four routes, named by "use", and says whether the
        // provider must pass it on or refuse it.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("use");
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("accepted");
        const QString uuid = "0199a3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b";
        for (const QString id : {"claude", "codex", "grok"}) {
            QTest::addRow("%s: resume UUID", qPrintable(id)) << id << "resume" << uuid << true;
            QTest::addRow("%s: resume option", qPrintable(id)) << id << "resume" << "--dangerously-bypass-approvals-and-sandbox" << false;
            QTest::addRow("%s: resume path", qPrintable(id)) << id << "resume" << "../../etc/passwd" << false;
            QTest::addRow("%s: resume leading dot", qPrintable(id)) << id << "resume" << ".." << false;
            QTest::addRow("%s: resume with blank", qPrintable(id)) << id << "resume" << "abc def" << false;
            QTest::addRow("%s: resume with newline", qPrintable(id)) << id << "resume" << "abc\n/clear" << false;
            // The digits, dot and "@" belong to a valid model id, so this row fails if the check
            // becomes too narrow.
            QTest::addRow("%s: model id", qPrintable(id)) << id << "model" << "claude-opus-4-1@2025.05" << true;
            QTest::addRow("%s: model option", qPrintable(id)) << id << "model" << "--dangerously-skip-permissions" << false;
            QTest::addRow("%s: model with CR", qPrintable(id)) << id << "model" << "opus\r/clear" << false;
            // Codex has no typed effort command and Claude no effort arguments, as their rows in
            // values_data show. An accepted word would produce nothing there, and the check for a
            // non-empty result would fail.
            if (id != "codex") {
                QTest::addRow("%s: typed effort", qPrintable(id)) << id << "effortCommand" << "high" << true;
                // A terminal takes a carriage return as Enter, so the text after it would be
                // entered as a line of its own.
                QTest::addRow("%s: typed effort with CR", qPrintable(id)) << id << "effortCommand" << "x\r/clear" << false;
                QTest::addRow("%s: typed effort with blank", qPrintable(id)) << id << "effortCommand" << "high now" << false;
            }
            if (id != "claude") {
                QTest::addRow("%s: effort argument", qPrintable(id)) << id << "effortArgs" << "xhigh" << true;
                QTest::addRow("%s: effort option", qPrintable(id)) << id << "effortArgs" << "--yolo" << false;
            }
        }
    }
    void outsideWordsAtTheProviderBoundary()
    {
        QFETCH(QString, id);
        QFETCH(QString, use);
        QFETCH(QString, word);
        QFETCH(bool, accepted);
        const Ref p = byId(id);
        // Refused resume ids are recorded under one kind; model words and both forms of effort
        // share the other.
        const QString kind = use == "resume" ? "conversation_id_rejected" : "model_word_rejected";
        // Events add up across rows, so only the growth since this point says anything about the
        // current word.
        const int before = AgentFixtures::eventCount(kind);
        // A refused typed effort is nullopt and leaves this list empty, so all four uses show a
        // refusal in the same way.
        QStringList produced;
        if (use == "resume")
            produced = p->resumeArguments(word);
        else if (use == "model")
            produced = p->modelLaunchArgs(word);
        else if (use == "effortArgs")
            produced = p->reasoningEffortArgs(word);
        else if (const std::optional<QString> typed = p->effortCommand(word))
            produced = {*typed};
        if (accepted) {
            // The word is searched for and not compared, because it arrives among option names or
            // inside a longer text such as "/effort high".
            QVERIFY(!produced.isEmpty());
            QVERIFY(produced.join(' ').contains(word));
        } else {
            QCOMPARE(produced, QStringList{});
        }
        // A refusal adds exactly one event and an accepted word adds none: starting from 3, a
        // refused row must end at 4 and an accepted one at 3.
        QCOMPARE(AgentFixtures::eventCount(kind), before + (accepted ? 0 : 1));
    }

    void installCommandsFetchOnlyOverHttps()
    {
        for (const QString &id : {QStringLiteral("claude"), QStringLiteral("codex"),
                                  QStringLiteral("grok")}) {
            const QString line = byId(id)->installCommand();
            // The match runs up to the start of the quoted address, so a plain http address or a
            // dropped option fails. '=https' limits curl to that one protocol, and -f turns an
            // HTTP error into a failed command.
            QVERIFY2(line.contains("curl --proto '=https' --tlsv1.2 -fsSL 'https://"), qPrintable(line));
        }
        // The end of the line pins which shell runs the fetched script. "$f" stays quoted so that
        // a blank in its path does not split it.
        QVERIFY(byId("claude")->installCommand().endsWith(" bash \"$f\")"));
        QVERIFY(byId("codex")->installCommand().endsWith(" sh \"$f\")"));
        // The Grok script uses bash syntax, which Debian's sh (dash) does not run.
        QVERIFY(byId("grok")->installCommand().endsWith(" bash \"$f\")"));
        QCOMPARE(byId("shell")->installCommand(), QString());
    }

    void sessionLogRoots()
    {
        const QString home = QDir::homePath();
        QCOMPARE(byId("claude")->sessionLogRoot(), home + "/.claude/projects");
        QCOMPARE(byId("codex")->sessionLogRoot(), home + "/.codex/sessions");
        QCOMPARE(byId("shell")->sessionLogRoot(), QString());
        // A value inherited from the surrounding environment would replace the home folder's .grok
        // and break the next check.
        qunsetenv("GROK_HOME");
        QCOMPARE(byId("grok")->sessionLogRoot(), home + "/.grok/sessions");
        // The variable stands for the whole .grok folder, so "sessions" follows it directly with
        // no ".grok" in between.
        qputenv("GROK_HOME", "/srv/grok-home");
        QCOMPARE(byId("grok")->sessionLogRoot(), QStringLiteral("/srv/grok-home/sessions"));
        qunsetenv("GROK_HOME");
    }

    void crownLaunchComposesTheHooks()
    {
        const CrownSpec spec = sampleSpec({"spawn", "merge"});
        BridgedClaude bridged(QStringList{"B1", "B2"});
        const auto args = bridged.crownLaunchArgs(spec);
        QVERIFY(args);
        // The order is part of the expectation: bridge, system prompt, no subagents, tool
        // approval. Two tools give two words after a single --allowedTools, each prefixed with the
        // server name.
        QCOMPARE(*args, (QStringList{"B1", "B2", "--append-system-prompt", "Lead, don't code.",
                                     "--disallowedTools", "Agent", "Task", "--allowedTools",
                                     "mcp__quorvane__spawn", "mcp__quorvane__merge"}));
    }

    void crownLaunchWithoutBridgeAsksNothingElse()
    {
        BridgedClaude failing(std::nullopt);
        // A bridge that answers nullopt ends the composition: it is asked once, none of the three
        // other hooks run, and the caller gets nullopt and not a partial list.
        QVERIFY(!failing.crownLaunchArgs(sampleSpec({"spawn"})));
        QCOMPARE(failing.m_bridgeAsked, 1);
        QCOMPARE(failing.m_hooksAsked, 0);
    }

    void toolApprovalWithoutTools()
    {
        // With no tools the option itself stays and only the names after it are missing, so the
        // result is one word and not an empty list.
        QCOMPARE(ClaudeProvider().crownToolApprovalArgs(sampleSpec({})),
                 QStringList{"--allowedTools"});
    }

    void shellIsNeverAnAgent()
    {
        for (const auto &p : AgentRegistry::all())
            QVERIFY(p->id() != QLatin1String("shell"));
        for (const auto &p : AgentRegistry::crownable())
            QVERIFY(p->id() != QLatin1String("shell"));
        const ShellProvider shell;
        // Asked with and without tools, so the refusal cannot hinge on the contents of the spec.
        QVERIFY(!shell.crownLaunchArgs(sampleSpec({"spawn", "status"})));
        QVERIFY(!shell.crownLaunchArgs(sampleSpec({})));
        // A null path, an ordinary one and one made only of separators must all give an empty
        // command: the search path has no influence.
        for (const QString &path : {QString(), QStringLiteral("/usr/bin:/bin"),
                                    QStringLiteral("::")})
            QCOMPARE(shell.resolveLaunchCommand(path), QString());
        QVERIFY(shell.launchEnvironment(QUuid::createUuid()).isEmpty());
        QVERIFY(!shell.makeUsageWatcher({}, QUuid::createUuid(), {}, {}, {}));
    }

    void shellMonitorStaysIdle()
    {
        const auto monitor = ShellProvider().makeStateMonitor(QUuid::createUuid());
        QVERIFY(monitor);
        // Borrowed from monitor, which keeps ownership; the cast also fails the test if the shell
        // gets another kind of monitor.
        auto *null = dynamic_cast<NullStateMonitor *>(monitor.get());
        QVERIFY(null);
        QVERIFY(!monitor->onStateChange());
        int changes = 0;
        monitor->setOnStateChange([&changes](SessionState) { ++changes; });
        monitor->start(TestHome::path());
        // The text looks like a busy agent, with colour codes and an interrupt hint, yet output of
        // any kind must not move the shell out of idle.
        for (int i = 0; i < 100; ++i)
            monitor->feed(QByteArray("\x1b[1;31mbusy\x1b[0m working... esc to interrupt\r\n"));
        // Both calls come before the checks, so a state change reported by reset or stop would be
        // counted too.
        monitor->reset();
        monitor->stop();
        QCOMPARE(null->state(), SessionState::idle);
        QCOMPARE(changes, 0);
        QVERIFY(!monitor->reportsPromptReadiness());
    }

    // The default judgement: a given transcript path that exists, nothing else.
    void defaultResumableLog()
    {
        const QString root = TestHome::makeDir("logroot");
        QFile log(root + "/conv-1.jsonl");
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.close();
        const ShellProvider shell;
        // A file named after the id lies in the root, but without a given path the answer is still
        // no: the default does not search. An empty path, as in the next check, counts like a
        // missing one.
        QVERIFY(!shell.hasResumableLog("conv-1", std::nullopt, root, root));
        QVERIFY(!shell.hasResumableLog("conv-1", QString(), root, root));
        QVERIFY(!shell.hasResumableLog("conv-1", root + "/gone.jsonl", root, root));
        // The id "other" does not match conv-1.jsonl, which shows that the path alone decides. The
        // file was closed without being written, so an empty log is enough.
        QVERIFY(shell.hasResumableLog("other", log.fileName(), root, root));
    }
};

QRVN_TEST(AgentRegistryTest)
} // namespace TestFile_AgentRegistryTest

#include "AgentRegistryTest.moc"
