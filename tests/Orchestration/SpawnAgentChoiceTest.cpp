/*
 * Table tests for picking the agent and the model of a spawned agent. Small builders turn short
 * specs such as "claude:spent,codex:ok" into availability maps, and describe() and errorOf()
 * flatten results and thrown errors into strings, so each row compares plain text. The stages are
 * covered in the order they build on each other: whether limits count as spent, which agent is
 * chosen, which model or effort a tier resolves to, and how the outcome is worded. The last test
 * joins probe and choice by feeding a snapshot of fake providers to chooseAgent. The catalogs and
 * owner overrides set up in initTestCase() are shared, and the rows rely on their exact values.
 */
#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Providers/AgentRegistry.h"
#include "FakeAgentProvider.h"
#include "FakeLimitsService.h"
#include "Orchestration/AgentAvailabilityProbe.h"
#include "Orchestration/OrchestrationError.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/SpawnAgentChoice.h"
#include "Platform/UserDefaults.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QFile>
#include <QtTest>

namespace TestFile_SpawnAgentChoiceTest {
using namespace SpawnAgentChoice;
using Why = AgentReason::Kind;


namespace {
// A window known only by its used percentage; the second field stays empty.
LimitWindow at(double percent)
{
    return LimitWindow{percent, std::nullopt};
}

// An absent percentage leaves its window unset, which is not the same as 0 percent: with neither
// window set, isSpent() is expected to answer "unknown" rather than "free". The per-model weekly
// windows are not set here, so tests that need them assign them afterwards.
AgentLimits limits(std::optional<double> fiveHour, std::optional<double> weekly, bool stale = false)
{
    AgentLimits l;
    if (fiveHour)
        l.fiveHour = at(*fiveHour);
    if (weekly)
        l.weekly = at(*weekly);
    l.stale = stale;
    return l;
}

// Order matters: the rejection text lists the names this way, and with claude spent, codex is
// expected ahead of grok even when both could take the work.
const QStringList kCandidates{"claude", "codex", "grok"};

// "ok" installed and logged in with room left; "spent" the same with its 5-hour window full.
Availability agent(const QString &kind)
{
    // The starting point is a usable agent at 10 and 20 percent. Each word below changes one thing
    // about it, and a word that matches no branch, "ok" included, keeps it as it is.
    Availability a{true, true, limits(10, 20)};
    if (kind == "spent")
        a.limits = limits(100, 20);
    else if (kind == "weekly spent")
        a.limits = limits(10, 99.5);
    else if (kind == "unknown")
        a.limits.reset();
    else if (kind == "not installed")
        a.installed = false;
    else if (kind == "logged out")
        a.loggedIn = false;
    return a;
}

// "claude:spent,codex:ok" -> the availability map.
QMap<QString, Availability> availability(const QString &spec)
{
    // QMap sorts by key, so the order of entries in the spec has no influence; any preference
    // between agents has to come from the candidate list. An agent left out of the spec is absent
    // from the map, which is a case of its own.
    QMap<QString, Availability> map;
    for (const QString &entry : spec.split(',', Qt::SkipEmptyParts)) {
        const QStringList parts = entry.split(':');
        // Each entry needs a colon, since the second part is read without a check. Blanks are not
        // trimmed, so "weekly spent" works as a word but a space after a comma would become part
        // of the agent's id.
        map.insert(parts[0], agent(parts[1]));
    }
    return map;
}

// Joins the id, the reason's wire name and whichever details are filled in, for example "codex
// fallback from claude window 5-hour" or just "claude primary". An unexpected origin or window
// therefore shows up as extra text and fails the comparison.
QString describe(const std::pair<QString, AgentReason> &choice)
{
    const AgentReason &r = choice.second;
    QString text = choice.first + " " + r.wireName();
    if (!r.from.isEmpty())
        text += " from " + r.from;
    if (!r.spentWindow.isEmpty())
        text += " window " + r.spentWindow;
    return text;
}

// Returns the description of a thrown OrchestrationError, or an empty string when fn finishes
// normally. Callers take empty to mean success and pass results out through captured references.
// Other exception types are not caught here.
QString errorOf(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const OrchestrationError &error) {
        return error.description();
    }
    return {};
}
}

// Qt Test pairs each slot with the one of the same name ending in _data, which supplies its rows;
// the slot then runs once per row.
class SpawnAgentChoiceTest : public QObject
{
    Q_OBJECT
private:
    // A catalog whose Claude list lacks the default heavy model ("fable").
    std::unique_ptr<ModelCatalog> m_narrowCatalog;
    // Given a path that initTestCase() does not write, and never loaded from disk. Unlike the
    // narrow catalog, it is expected to accept "fable".
    std::unique_ptr<ModelCatalog> m_builtInCatalog;
    // Owner overrides of the tier mapping; agent and tier pairs without an entry fall through to
    // the default mapping.
    std::unique_ptr<UserDefaults> m_defaults;

private Q_SLOTS:
    // Runs once before the other tests. If a QVERIFY fails here, Qt Test skips the rest, so they
    // never touch unset catalogs.
    void initTestCase()
    {
        const QString dir = TestHome::makeDir("spawn-choice");
        ModelCatalogSnapshot s;
        const ModelCatalogEntry sonnet{"sonnet", {}, {}, {}, false};
        const ModelCatalogEntry haiku{"haiku", {}, {}, {}, false};
        s.manifest = ModelCatalogSnapshot::ManifestRecord{QDateTime::currentDateTimeUtc(),
                                                          {{"claude", AgentModelList{{sonnet, haiku}, {}, {}}}}};
        QFile file(dir + "/narrow.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(s.encode());
        // Closing flushes the buffered bytes, which must be on disk before loadFromDisk() reads
        // the same path.
        file.close();
        // Hands back the snapshot it receives, so this callback adds nothing to the two models
        // written above.
        auto keep = [](const ModelCatalogSnapshot &p, const QDateTime &) { return p; };
        m_narrowCatalog = std::make_unique<ModelCatalog>(dir + "/narrow.json", keep);
        QVERIFY(m_narrowCatalog->loadFromDisk());
        m_builtInCatalog = std::make_unique<ModelCatalog>(dir + "/none.json", keep);
        m_defaults = std::make_unique<UserDefaults>(dir + "/defaults.json");
        // The three overrides cover a value that needs trimming, one that fails validation and one
        // that is blank. Each is tied to a row of resolveSelectionTable, so changing a value here
        // changes what that row must expect.
        m_defaults->setValue("quorvane.orch.tier.claude.light", " claude-haiku-9\n");
        m_defaults->setValue("quorvane.orch.tier.codex.heavy", "--yolo");
        m_defaults->setValue("quorvane.orch.tier.grok.light", "   ");
    }

    // The answer has three states: spent, free, or unknown when there is nothing current to judge
    // by.
    void spentTest_data()
    {
        QTest::addColumn<std::optional<AgentLimits>>("limits");
        QTest::addColumn<QString>("expected"); // "spent", "free", "unknown"
        QTest::addColumn<QString>("window");
        QTest::newRow("no limits") << std::optional<AgentLimits>() << "unknown" << "";
        QTest::newRow("no windows") << std::optional<AgentLimits>(limits({}, {})) << "unknown" << "";
        // Staleness outranks the numbers: both windows are full, yet the result is unknown and no
        // window is named.
        QTest::newRow("stale and full") << std::optional<AgentLimits>(limits(100, 100, true)) << "unknown" << "";
        // The threshold is inclusive, with 99.49 in the next row just below it. One full window is
        // enough, as the weekly one is unset here.
        QTest::newRow("exactly 99.5 spent") << std::optional<AgentLimits>(limits(99.5, {})) << "spent" << "5-hour";
        QTest::newRow("99.49 free") << std::optional<AgentLimits>(limits(99.49, 99.49)) << "free" << "";
        QTest::newRow("weekly spent") << std::optional<AgentLimits>(limits(3, 100)) << "spent" << "weekly";
        QTest::newRow("both spent: 5-hour named") << std::optional<AgentLimits>(limits(100, 100)) << "spent" << "5-hour";
        // Only the 5-hour and weekly windows decide. At 10 percent each they give "free", although
        // both per-model windows are at 100.
        AgentLimits opus = limits(10, 10);
        opus.weeklyOpus = at(100);
        opus.weeklySonnet = at(100);
        QTest::newRow("per-model weekly full is not spent") << std::optional<AgentLimits>(opus) << "free" << "";
        AgentLimits onlyOpus;
        onlyOpus.weeklyOpus = at(100);
        QTest::newRow("only a per-model window: unknown") << std::optional<AgentLimits>(onlyOpus) << "unknown" << "";
    }
    void spentTest()
    {
        QFETCH(std::optional<AgentLimits>, limits);
        QFETCH(QString, expected);
        QFETCH(QString, window);
        // The optional has to be tested before its value: a present false means free, while an
        // empty optional means unknown.
        const std::optional<bool> spent = isSpent(limits);
        QCOMPARE(spent ? (*spent ? QString("spent") : QString("free")) : QString("unknown"), expected);
        QCOMPARE(spentWindowName(limits).value_or(QString()), window);
    }

    void chooseAgentTable_data()
    {
        QTest::addColumn<QString>("requested"); // "<none>" for absent
        QTest::addColumn<QString>("primary");
        QTest::addColumn<bool>("autoFallback");
        QTest::addColumn<QString>("availability");
        QTest::addColumn<QString>("expected"); // describe(), or "error: <text>"
        const QString all = "claude:ok,codex:ok,grok:ok";
        const QString agentError = "error: Bad arguments: 'agent' must be one of claude|codex|grok";
        QTest::newRow("primary with room") << "<none>" << "claude" << true << all << "claude primary";
        // "shell" is not in kCandidates, so the setting is passed over without an error. The same
        // word as an explicit request is rejected further down.
        QTest::newRow("primary setting names no candidate") << "<none>" << "shell" << true << all << "claude primary";
        QTest::newRow("primary with unknown limits keeps it")
            << "<none>" << "codex" << true << "claude:ok,codex:unknown" << "codex primary";
        // The spec has no word for stale limits. The test body replaces claude's limits when the
        // row name starts with "stale", so that prefix must stay.
        QTest::newRow("stale full primary keeps it") << "<none>" << "claude" << true << "claude:ok" << "claude primary";
        QTest::newRow("fallback off, primary spent")
            << "<none>" << "claude" << false << "claude:spent,codex:ok" << "claude primary";
        // Unknown limits do not count as spent, so codex is taken although grok is known to have
        // room.
        QTest::newRow("primary spent, codex unknown limits takes it")
            << "<none>" << "claude" << true << "claude:spent,codex:unknown,grok:ok"
            << "codex fallback from claude window 5-hour";
        QTest::newRow("weekly spent named")
            << "<none>" << "claude" << true << "claude:weekly spent,codex:ok" << "codex fallback from claude window weekly";
        QTest::newRow("skips spent, uninstalled and logged out")
            << "<none>" << "claude" << true << "claude:spent,codex:not installed,grok:ok"
            << "grok fallback from claude window 5-hour";
        // Claude comes first in the candidates but has no map entry, so it cannot be picked. Codex
        // stands before grok in the list, which shows the search is not limited to agents after
        // the primary.
        QTest::newRow("candidate missing from the map skipped")
            << "<none>" << "grok" << true << "grok:spent,codex:ok" << "codex fallback from grok window 5-hour";
        // With codex spent and grok logged out, the choice returns to the primary. The reason
        // names the full window but no origin, because no switch took place.
        QTest::newRow("nobody else can: primary despite spent")
            << "<none>" << "claude" << true << "claude:spent,codex:spent,grok:logged out"
            << "claude primary_despite_spent window 5-hour";
        // The request is trimmed to "codex" and taken even though codex is not installed;
        // availability only matters when the agent is picked automatically.
        QTest::newRow("explicit ignores everything")
            << " codex\n" << "claude" << true << "claude:ok,codex:not installed" << "codex explicit";
        QTest::newRow("blank request falls through") << "  " << "claude" << true << all << "claude primary";
        QTest::newRow("shell rejected") << "shell" << "claude" << true << all << agentError;
        QTest::newRow("capitalised id rejected") << "Claude" << "claude" << true << all << agentError;
    }
    void chooseAgentTable()
    {
        QFETCH(QString, requested);
        QFETCH(QString, primary);
        QFETCH(bool, autoFallback);
        QFETCH(QString, availability);
        QFETCH(QString, expected);
        // The qualified name is needed because the fetched string called availability hides the
        // helper function.
        QMap<QString, Availability> map = TestFile_SpawnAgentChoiceTest::availability(availability);
        if (QByteArray(QTest::currentDataTag()).startsWith("stale"))
            map["claude"].limits = limits(100, 100, true);
        const std::optional<QString> request = requested == "<none>" ? std::nullopt : std::optional(requested);
        QString got;
        // got is only assigned when chooseAgent returns, so the next line looks at the error
        // first.
        const QString error = errorOf([&] { got = describe(chooseAgent(request, primary, autoFallback, map, kCandidates)); });
        QCOMPARE(error.isEmpty() ? got : "error: " + error, expected);
    }

    void resolveSelectionTable_data()
    {
        QTest::addColumn<QString>("model"); // "<none>" for absent
        QTest::addColumn<QString>("tier");
        QTest::addColumn<QString>("agent");
        QTest::addColumn<bool>("narrowCatalog");
        QTest::addColumn<QString>("expected"); // "model x", "effort x", "none", "error: ..."
        QTest::addColumn<QString>("note");
        const QString none = "<none>";
        QTest::newRow("nothing asked") << none << none << "claude" << false << "none" << "";
        // "Heavy" would be rejected on its own, as a later row shows; with a model given, the tier
        // is not even validated.
        QTest::newRow("model wins over an invalid tier") << " opus " << "Heavy" << "claude" << false << "model opus" << "";
        // The id is 214 characters long, so this row also shows that no length limit applies up to
        // that size. A dash is fine inside an id, but the next row rejects one at the start.
        QTest::newRow("model of every allowed character")
            << QString("a.b-c:d@e_f/G9" + QString(200, 'x')) << none << "codex" << false
            << QString("model a.b-c:d@e_f/G9" + QString(200, 'x')) << "";
        QTest::newRow("model starting with -")
            << "-x" << none << "claude" << false << "error: Bad arguments: 'model' value '-x' is not a valid model id" << "";
        QTest::newRow("model with a blank")
            << "a b" << none << "claude" << false << "error: Bad arguments: 'model' value 'a b' is not a valid model id" << "";
        QTest::newRow("model not in the catalog still taken") << "gpt-99" << none << "claude" << true << "model gpt-99" << "";
        QTest::newRow("tier capitalised")
            << none << "Heavy" << "claude" << false << "error: Bad arguments: 'tier' must be one of light|standard|heavy" << "";
        QTest::newRow("tier with blanks") << none << " standard\n" << "claude" << false << "model sonnet" << "";
        // The narrow catalog holds just sonnet and haiku, so a checked "claude-haiku-9" would have
        // been dropped with a note. The owner's value is taken as it stands once trimmed.
        QTest::newRow("owner override trimmed, no catalog check")
            << none << "light" << "claude" << true << "model claude-haiku-9" << "";
        QTest::newRow("invalid owner override")
            << none << "heavy" << "codex" << false
            << "error: Bad arguments: tier 'heavy' maps to an invalid model id '--yolo'" << "";
        QTest::newRow("blank override counts as none") << none << "light" << "grok" << false << "effort low" << "";
        QTest::newRow("codex effort") << none << "standard" << "codex" << false << "effort medium" << "";
        QTest::newRow("heavy claude in the catalog") << none << "heavy" << "claude" << false << "model fable" << "";
        // A default mapping missing from the catalog is no error: the selection becomes none and
        // the note tells why. The row above has the same input with the other catalog and gets
        // "fable".
        QTest::newRow("heavy claude not in the catalog")
            << none << "heavy" << "claude" << true << "none"
            << "tier 'heavy' maps to 'fable', which is not in claude's model catalog; launched on its own default";
    }
    void resolveSelectionTable()
    {
        QFETCH(QString, model);
        QFETCH(QString, tier);
        QFETCH(QString, agent);
        QFETCH(bool, narrowCatalog);
        QFETCH(QString, expected);
        QFETCH(QString, note);
        auto opt = [](const QString &s) { return s == "<none>" ? std::nullopt : std::optional<QString>(s); };
        std::pair<ModelSelection, std::optional<QString>> got;
        const QString error = errorOf([&] {
            got = resolveSelection(opt(model), opt(tier), agent, *m_defaults,
                                   narrowCatalog ? *m_narrowCatalog : *m_builtInCatalog);
        });
        // After an error, got still holds its default value, so the selection and note are not
        // compared.
        if (!error.isEmpty()) {
            QCOMPARE("error: " + error, expected);
            return;
        }
        const ModelSelection &s = got.first;
        const QString text = s.kind == ModelSelection::Kind::model             ? "model " + s.value
                             : s.kind == ModelSelection::Kind::reasoningEffort ? "effort " + s.value
                                                                               : QString("none");
        QCOMPARE(text, expected);
        QCOMPARE(got.second.value_or(QString()), note);
    }

    // An agent without a tier mapping is handled like a model missing from the catalog: no
    // selection and a note, not an error. An empty model id likewise yields no value instead of
    // throwing.
    void unmappedTierNotes()
    {
        QVERIFY(!OrchestrationService::validatedModel("").has_value());
        QCOMPARE(OrchestrationService::validatedModel(" \tsonnet\n"), std::optional<QString>("sonnet"));
        const auto got = resolveSelection(std::nullopt, QString("light"), "nobody", *m_defaults, *m_builtInCatalog);
        QCOMPARE(got.first, ModelSelection::none());
        QCOMPARE(got.second.value_or(QString()), QString("tier 'light' has no mapping for nobody; launched on its own default"));
    }

    // The row number indexes the list in summaryLines(), so both must keep the same order.
    void summaryLines_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("line");
        QTest::newRow("fallback with effort") << 0 << "codex (fallback: claude's 5-hour limit is used up) \u00B7 reasoning effort medium";
        QTest::newRow("explicit model") << 1 << "grok (asked for by name) \u00B7 model grok-4.6";
        QTest::newRow("primary despite spent")
            << 2 << "claude (the primary agent, and its weekly limit is used up \u2014 no other agent is installed and logged in) \u00B7 default model";
        QTest::newRow("note last")
            << 3 << "claude (the primary agent) \u00B7 default model (tier 'heavy' maps to 'fable', which is not in claude's model catalog; launched on its own default)";
    }
    void summaryLines()
    {
        QFETCH(int, row);
        QFETCH(QString, line);
        // Fields are the agent, the selection, the reason and the optional note. The reason
        // supplies the bracketed text after the agent, and the note is appended in brackets at the
        // end.
        const QList<Resolution> rows{
            {"codex", ModelSelection::reasoningEffort("medium"), AgentReason::fallback("claude", "5-hour"), std::nullopt},
            {"grok", ModelSelection::model("grok-4.6"), AgentReason::explicitChoice(), std::nullopt},
            {"claude", ModelSelection::none(), AgentReason::primaryDespiteSpent("weekly"), std::nullopt},
            {"claude", ModelSelection::none(), AgentReason::primary(),
             QString("tier 'heavy' maps to 'fable', which is not in claude's model catalog; launched on its own default")}};
        QCOMPARE(summary(rows.at(row)), line);
    }

    // The snapshot over fake providers: the installed check, each provider's own login
    // check and its limits service's latest limits; no service, no limits.
    void availabilitySnapshot()
    {
        // Declared before the providers because they hold a plain pointer to it; locals are
        // destroyed in reverse order, so the service outlives them.
        auto service = std::make_shared<FakeLimitsService>();
        service->broadcast(limits(100, 5));
        // The id, login state and limits service vary per instance; the remaining overrides return
        // fixed fillers to satisfy the interface.
        struct Provider : AgentProvider
        {
            QString agentId;
            bool loggedIn = false;
            QString id() const override { return agentId; }
            QString displayName() const override { return agentId; }
            QColor accentColor() const override { return {}; }
            AgentMarkStyle markStyle() const override { return AgentMarkStyle::bolt; }
            QString binaryName() const override { return agentId; }
            QString resolveLaunchCommand(const QString &) const override { return {}; }
            std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override { return nullptr; }
            AgentLimitsService *service = nullptr;
            bool isLoggedIn() const override { return loggedIn; }
            AgentLimitsService *limitsService() const override { return service; }
        };
        auto a = std::make_shared<Provider>();
        a->agentId = "a";
        a->loggedIn = true;
        a->service = service.get();
        auto b = std::make_shared<Provider>();
        b->agentId = "b";
        // The installed check is passed in, so the result depends on the id alone and not on which
        // programs the test machine has.
        const auto map = AgentAvailabilityProbe::all({a, b}, [](const AgentProvider &p) { return p.id() == "a"; });
        QCOMPARE(map.keys(), (QStringList{"a", "b"}));
        QCOMPARE(map["a"], (Availability{true, true, limits(100, 5)}));
        // Without a service the limits stay empty, which means unknown rather than unused.
        QCOMPARE(map["b"], (Availability{false, false, std::nullopt}));
        // Fed to the choice: "a" is spent and "b" cannot take the work.
        QCOMPARE(describe(chooseAgent(std::nullopt, "a", true, map, {"a", "b"})), QString("a primary_despite_spent window 5-hour"));
    }
};

QRVN_TEST(SpawnAgentChoiceTest)
} // namespace TestFile_SpawnAgentChoiceTest

#include "SpawnAgentChoiceTest.moc"
