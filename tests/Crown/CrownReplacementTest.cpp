#include "Agent/Terminal/AgentTerminalView.h"
#include "DiagProbe.h"
#include "FakeAgentProvider.h"
#include "Host/HostMode.h"
#include "RestartCrown.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QtTest>

namespace TestFile_CrownReplacementTest {
// The last step of a crown restart on a real session manager: fake agents in real
// terminals, each recording the command line it was started with.
namespace {
struct Tabs
{
    SessionManager manager;
    std::shared_ptr<FakeAgentProvider> agent = std::make_shared<FakeAgentProvider>();
    QString project;

    explicit Tabs(const QString &name)
    {
        project = TestHome::makeDir(name);
        manager.setProjectDir(project);
        const QString bin = TestHome::makeDir(name + QStringLiteral("-bin"));
        const QString tool = bin + QStringLiteral("/fake-agent");
        QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/fake-agent-record.py"), tool);
        QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        agent->agentId = QStringLiteral("fake");
        agent->launchCommand = tool;
        agent->launchEnv = {{"FAKE_AGENT_STAY", "1"}};
    }
    ~Tabs()
    {
        for (Session *s : manager.sessions()) {
            if (AgentTerminalView *view = s->terminalView()) {
                view->setOnProcessTerminated({});
                view->terminateProcess();
            }
        }
    }

    // Each tab works in a folder of its own so its record is its own.
    Session *add(const QString &name, SessionRole role = SessionRole::plain,
                 std::optional<QUuid> parent = std::nullopt, bool exited = false)
    {
        SessionManager::CreateOptions o;
        o.name = name;
        o.role = role;
        o.activate = false;
        o.worktreePath = TestHome::makeDir(project.section('/', -1) + "-" + name);
        Session *s = manager.createSession(agent, o);
        s->setParentOrchestratorId(parent);
        if (exited)
            s->setState(SessionState::exited);
        return s;
    }

    RestartCrown::Plan plan(Session *crown, qint64 tabIndex) const
    {
        RestartCrown::Plan p;
        p.crownID = crown->id();
        p.name = crown->name();
        p.worktreePath = crown->worktreePath();
        p.agentID = crown->agent().id();
        p.tabIndex = tabIndex;
        p.handoffPath = project + QStringLiteral("/.quorvane/handoff.md");
        return p;
    }

    QStringList names() const
    {
        QStringList list;
        for (Session *s : manager.sessions())
            list << s->name();
        return list;
    }
};

// The last argument the agent was started with: the first prompt.
QString startedPrompt(const QString &folder)
{
    QFile file(folder + QStringLiteral("/fake-agent-record.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonArray argv = QJsonDocument::fromJson(file.readAll()).object().value("argv").toArray();
    return argv.isEmpty() ? QString() : argv.last().toString();
}

// The details of the last "crown_restart" event; empty when none was recorded.
DiagDetails lastRestart()
{
    const QList<DiagEvent> events = DiagProbe::eventsOfKind(QStringLiteral("crown_restart"));
    return events.isEmpty() ? DiagDetails() : events.last().details();
}
}

class CrownReplacementTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // [shell, crown, worker A, worker B (exited), duty]: the new crown keeps the UUID and the
    // tab, lists the live worker only, carries the duty note; no worker is touched.
    void replacesInPlaceAndHandsOnLiveWorkers()
    {
        Tabs tabs(QStringLiteral("replace-main"));
        tabs.add(QStringLiteral("shell"));
        Session *crown = tabs.add(QStringLiteral("crown"), SessionRole::orchestrator);
        const QUuid crownID = crown->id();
        Session *workerA = tabs.add(QStringLiteral("Wren"), SessionRole::plain, crownID);
        Session *workerB = tabs.add(QStringLiteral("Lark"), SessionRole::plain, crownID, true);
        Session *stranger = tabs.add(QStringLiteral("Finch"), SessionRole::plain, QUuid::createUuid());
        tabs.add(QStringLiteral("duty"), SessionRole::duty);
        const QString crownFolder = *crown->worktreePath();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(crownFolder + "/fake-agent-record.json"), 60000);
        QFile::remove(crownFolder + QStringLiteral("/fake-agent-record.json"));
        const std::optional<QUuid> strangerParent = stranger->parentOrchestratorId();

        const QString brief = QStringLiteral("## Что сделано\n- '$(touch pwned)' ничего не запускает\n");
        Session *fresh = tabs.manager.replaceCrown(tabs.plan(crown, 5), brief, tabs.agent);
        QVERIFY(fresh);
        QCOMPARE(fresh->id(), crownID);
        QCOMPARE(fresh->role(), SessionRole::orchestrator);
        QCOMPARE(tabs.names(), QStringList({"shell", "crown", "Wren", "Lark", "Finch", "duty"}));
        QCOMPARE(tabs.manager.sessions().at(1), fresh);
        QCOMPARE(tabs.manager.activeSession(), fresh);
        QCOMPARE(workerA->parentOrchestratorId(), std::optional<QUuid>(crownID));
        QCOMPARE(workerB->parentOrchestratorId(), std::optional<QUuid>(crownID));
        QCOMPARE(stranger->parentOrchestratorId(), strangerParent);
        QCOMPARE(std::count_if(tabs.manager.sessions().begin(), tabs.manager.sessions().end(),
                               [&](Session *s) { return s->id() == crownID; }),
                 1);

        QTRY_VERIFY_WITH_TIMEOUT(!startedPrompt(crownFolder).isEmpty(), 60000);
        const QString expected = RestartCrown::startupPrompt(
            brief, {{"Wren", workerA->id().toString(QUuid::WithoutBraces).toUpper()}}, true);
        QCOMPARE(startedPrompt(crownFolder), expected);
        // The brief reached the agent as text: the shell ran nothing from it.
        QVERIFY(!QFile::exists(crownFolder + QStringLiteral("/pwned")));

        const QList<DiagEvent> events = DiagProbe::eventsOfKind(QStringLiteral("crown_restart"));
        QVERIFY(!events.isEmpty());
        QCOMPARE(events.last().subsystem(), QStringLiteral("Orchestration"));
        const DiagDetails details = events.last().details();
        QCOMPARE(details.value("session"), crownID.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(details.value("agent"), QStringLiteral("fake"));
        QCOMPARE(details.value("workers"), QStringLiteral("1"));
        QCOMPARE(details.value("brief"), QStringLiteral("1"));
    }

    // Where the crown went before the call: nothing is closed and the plan's index holds,
    // clamped to the list.
    void crownAlreadyGone_data()
    {
        QTest::addColumn<qint64>("tabIndex");
        QTest::addColumn<int>("expected");
        QTest::newRow("inside the list") << qint64(1) << 1;
        QTest::newRow("past the end") << qint64(9) << 2;
        QTest::newRow("negative") << qint64(-4) << 0;
    }
    void crownAlreadyGone()
    {
        QFETCH(qint64, tabIndex);
        QFETCH(int, expected);
        Tabs tabs(QStringLiteral("replace-gone-") + QString::number(tabIndex + 10));
        tabs.add(QStringLiteral("a"));
        Session *crown = tabs.add(QStringLiteral("crown"), SessionRole::orchestrator);
        tabs.add(QStringLiteral("b"));
        const RestartCrown::Plan plan = tabs.plan(crown, tabIndex);
        tabs.manager.closeSession(1);
        Session *fresh = tabs.manager.replaceCrown(plan, std::nullopt, tabs.agent);
        QCOMPARE(tabs.manager.sessions().size(), 3);
        QCOMPARE(tabs.manager.sessions().indexOf(fresh), expected);
        QCOMPARE(lastRestart().value("brief"), QStringLiteral("0"));
        QCOMPARE(lastRestart().value("workers"), QStringLiteral("0"));
    }

    // An empty brief file still counts as a brief passed, but the crown starts without one.
    void emptyBriefStartsWithoutContext()
    {
        Tabs tabs(QStringLiteral("replace-empty"));
        Session *crown = tabs.add(QStringLiteral("crown"), SessionRole::orchestrator);
        const QString folder = *crown->worktreePath();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder + "/fake-agent-record.json"), 60000);
        QFile::remove(folder + QStringLiteral("/fake-agent-record.json"));
        tabs.manager.replaceCrown(tabs.plan(crown, 0), QStringLiteral(" \n\t\n"), tabs.agent);
        QCOMPARE(lastRestart().value("brief"), QStringLiteral("1"));
        QTRY_VERIFY_WITH_TIMEOUT(!startedPrompt(folder).isEmpty(), 60000);
        QCOMPARE(startedPrompt(folder), RestartCrown::startupPrompt(std::nullopt, {}, false));
    }


    // Text no command line can carry: a NUL ended the shell's command inside the quoted
    // prompt, so the new crown never started while the old one was already closed.
    void briefWithNulStillStartsTheCrown()
    {
        Tabs tabs(QStringLiteral("replace-nul"));
        Session *crown = tabs.add(QStringLiteral("crown"), SessionRole::orchestrator);
        const QString folder = *crown->worktreePath();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder + "/fake-agent-record.json"), 60000);
        QFile::remove(folder + QStringLiteral("/fake-agent-record.json"));
        const QString brief = QStringLiteral("## Что сделано\n- Wren прислал: а") + QChar(0)
                              + QStringLiteral("б '$(touch pwned)'\n## Открытые хвосты\n- нет\n");
        tabs.manager.replaceCrown(tabs.plan(crown, 0), brief, tabs.agent);
        QTRY_VERIFY_WITH_TIMEOUT(!startedPrompt(folder).isEmpty(), 60000);
        QString carried = brief;
        carried.remove(QChar(0));
        QCOMPARE(startedPrompt(folder), RestartCrown::startupPrompt(carried, {}, false));
        QVERIFY(!QFile::exists(folder + QStringLiteral("/pwned")));
    }

    // The host keeps its owner's current tab: the new crown is not activated there.
    void hostModeDoesNotActivate()
    {
        Tabs tabs(QStringLiteral("replace-host"));
        Session *first = tabs.add(QStringLiteral("first"));
        Session *crown = tabs.add(QStringLiteral("crown"), SessionRole::orchestrator);
        tabs.manager.switchTo(0);
        HostMode::setActive(true);
        auto reset = qScopeGuard([] { HostMode::setActive(false); });
        Session *fresh = tabs.manager.replaceCrown(tabs.plan(crown, 1), std::nullopt, tabs.agent);
        QCOMPARE(tabs.manager.activeSession(), first);
        QCOMPARE(tabs.manager.sessions().indexOf(fresh), 1);
    }
};

QRVN_TEST(CrownReplacementTest)
} // namespace TestFile_CrownReplacementTest

#include "CrownReplacementTest.moc"
