/*
 * Checks the list of new-tab entries that NewTabMenuModel computes from a list of agents, without
 * any window or menu. Small fake providers supply an id, a name and whether the agent can be
 * crowned, and data rows pair such lists with the exact entries expected. The rows fix the order
 * of the entries, when a title carries the agent's name, and which entries get a key. A last test
 * feeds in the registry's own agents to tie the model to the real display names.
 */
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/NullStateMonitor.h"
#include "NewTabMenuModel.h"
#include "TestRegistry.h"

#include <QColor>
#include <QtTest>

namespace TestFile_NewTabMenuModelTest {
namespace {
// Only the three fields the model reads matter.
class NamedProvider final : public AgentProvider
{
public:
    // The id also serves as binary name and launch command below; the other overrides return fixed
    // values just to satisfy the interface.
    NamedProvider(QString id, QString name, bool crownable) : m_id(std::move(id)), m_name(std::move(name)), m_crown(crownable) {}
    QString id() const override { return m_id; }
    QString displayName() const override { return m_name; }
    bool canBeCrowned() const override { return m_crown; }
    QColor accentColor() const override { return {}; }
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::bolt; }
    QString binaryName() const override { return m_id; }
    QString resolveLaunchCommand(const QString &) const override { return m_id; }
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override
    {
        return std::make_unique<NullStateMonitor>();
    }

private:
    QString m_id, m_name;
    bool m_crown;
};

using Kind = NewTabMenuEntry::Kind;
using KeyMapper::Modifier;
using Agents = QList<std::shared_ptr<const AgentProvider>>;
using Entries = QList<NewTabMenuEntry>;

// Crownable by default, so a row needs the third argument only for the exception.
std::shared_ptr<const AgentProvider> agent(const char *id, const char *name, bool crownable = true)
{
    return std::make_shared<NamedProvider>(QString::fromLatin1(id), QString::fromUtf8(name), crownable);
}

// The fields are kind, agent id, title, key and modifiers. These three entries belong to no agent
// and carry no key, so the rows can share them.
const NewTabMenuEntry terminal{Kind::terminal, {}, QStringLiteral("New Terminal"), {}, {}};
const NewTabMenuEntry duty{Kind::duty, {}, QStringLiteral("New Duty Session"), {}, {}};
const NewTabMenuEntry separator{Kind::separator, {}, {}, {}, {}};
const KeyMapper::Modifiers cmd(Modifier::command);
const KeyMapper::Modifiers cmdShift = Modifier::command | Modifier::shift;
}


class NewTabMenuModelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void entries_data()
    {
        QTest::addColumn<Agents>("agents");
        QTest::addColumn<Entries>("expected");
        // Without agents the fixed entries remain, and the separator stays although nothing
        // follows it.
        QTest::newRow("no agents") << Agents{} << Entries{terminal, duty, separator};
        // A single crownable agent needs no name in its orchestrator title. It takes "o" and the
        // first "t"; the second "t" goes to a second agent, so here it stays unused.
        QTest::newRow("one crownable agent: no name in the crown title, nobody gets Ctrl+Shift+Alt+T")
            << Agents{agent("codex", "Codex")}
            << Entries{terminal,
                       {Kind::orchestrator, "codex", "New Orchestrator Session", "o", cmdShift},
                       duty,
                       separator,
                       {Kind::agentSession, "codex", "New Codex Session", "t", cmd}};
        // With several crownable agents each orchestrator title names its agent. Keys go by
        // position: the first orchestrator gets "o", the first two sessions get "t" with command
        // and with command and shift, and the third gets none.
        QTest::newRow("three agents")
            << Agents{agent("claude", "Claude Code"), agent("codex", "Codex"), agent("grok", "Grok Build")}
            << Entries{terminal,
                       {Kind::orchestrator, "claude", "New Orchestrator Session (Claude Code)", "o", cmdShift},
                       {Kind::orchestrator, "codex", "New Orchestrator Session (Codex)", {}, {}},
                       {Kind::orchestrator, "grok", "New Orchestrator Session (Grok Build)", {}, {}},
                       duty,
                       separator,
                       {Kind::agentSession, "claude", "New Claude Code Session", "t", cmd},
                       {Kind::agentSession, "codex", "New Codex Session", "t", cmdShift},
                       {Kind::agentSession, "grok", "New Grok Build Session", {}, {}}};
        // The two groups count separately. Plain has no orchestrator entry, so "o" goes to Codex,
        // the first that can be crowned; in the session group Plain is first and takes "t", which
        // leaves the shifted "t" to Codex.
        QTest::newRow("a non-crownable agent first still takes the first t")
            << Agents{agent("plain", "Plain", false), agent("codex", "Codex"), agent("grok", "Grok Build")}
            << Entries{terminal,
                       {Kind::orchestrator, "codex", "New Orchestrator Session (Codex)", "o", cmdShift},
                       {Kind::orchestrator, "grok", "New Orchestrator Session (Grok Build)", {}, {}},
                       duty,
                       separator,
                       {Kind::agentSession, "plain", "New Plain Session", "t", cmd},
                       {Kind::agentSession, "codex", "New Codex Session", "t", cmdShift},
                       {Kind::agentSession, "grok", "New Grok Build Session", {}, {}}};
    }
    void entries()
    {
        QFETCH(Agents, agents);
        QFETCH(Entries, expected);
        const Entries result = NewTabMenuModel::entries(agents);
        // A differing size ends the test here, so the loop can index both lists by the same i.
        QCOMPARE(result.size(), expected.size());
        for (qsizetype i = 0; i < result.size(); ++i) {
            // Names the entry in the message of the QVERIFY2 checks, which would otherwise not
            // tell which index failed.
            const QByteArray where = "entry " + QByteArray::number(i);
            QVERIFY2(result.at(i).kind == expected.at(i).kind, where);
            QCOMPARE(result.at(i).agentID, expected.at(i).agentID);
            QCOMPARE(result.at(i).title, expected.at(i).title);
            QCOMPARE(result.at(i).keyEquivalent, expected.at(i).keyEquivalent);
            QVERIFY2(result.at(i).modifiers == expected.at(i).modifiers, where);
        }
        // The same agents must give an equal list again: the model keeps no state between calls.
        QVERIFY(NewTabMenuModel::entries(agents) == result);
    }

    // The registry's own agents give the fixed titles; its display names feed the model.
    void registryAgents()
    {
        // Index 0 is the terminal entry, so index 1 is the first agent's orchestrator, and the
        // last entry is the session of the last agent. The titles therefore also fix which agents
        // stand first and last in the registry.
        const Entries result = NewTabMenuModel::entries(AgentRegistry::all());
        QCOMPARE(result.at(1).title, QStringLiteral("New Orchestrator Session (Claude Code)"));
        QCOMPARE(result.last().title, QStringLiteral("New Grok Build Session"));
    }
};

QRVN_TEST(NewTabMenuModelTest)
} // namespace TestFile_NewTabMenuModelTest

#include "NewTabMenuModelTest.moc"
