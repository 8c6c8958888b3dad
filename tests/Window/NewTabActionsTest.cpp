#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "NewTabMenuModel.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/UserDefaults.h"
#include "PrivateTmux.h"
#include "QRVNFileEditor.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "Session.h"
#include "SessionLaunchCommand.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QAction>
#include <QMenu>
#include <QtTest>

#include <atomic>

namespace TestFile_NewTabActionsTest {
class NewTabActionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test function and each data row, so every window made here finds the
    // onboarding already marked as shown.
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // "+" lists the installed agents' entries with their keys in the Linux spelling, then
    // the remote items; two presses within 15 s start one probe.
    void menuOfInstalledAgents()
    {
        // The probe lambda holds its own reference, so the counter lives as long as the probe
        // function does; it is atomic so that it may be raised on another thread than the one that
        // reads it.
        auto probes = std::make_shared<std::atomic<int>>(0);
        InstalledAgentsCache cache(15, [probes](const InstalledAgentsCache::Agents &agents) {
            ++*probes;
            // Every agent gets an outcome, and only grok's says not installed. That one gap lets
            // the test see the filter at work in the menu.
            AgentVersionProbe::Outcomes outcomes;
            for (const auto &agent : agents)
                outcomes.insert(agent->id(), {agent->id() != QLatin1String("grok"), QStringLiteral("1.0")});
            return outcomes;
        });
        QRVNWindowController window;
        QRVNTerminalPane *pane = window.terminalPane();
        pane->setInstalledAgentsCache(&cache);
        // Building the first menu is what starts the probe. Its items are not compared, since the
        // outcomes may arrive only after it was built.
        std::unique_ptr<QMenu> first(pane->makeNewTabMenu());
        QTRY_COMPARE(probes->load(), 1);
        // The counter goes up at the start of the probe, before the outcomes are returned, so a
        // count of 1 does not yet mean the cache knows them. Waiting for grok to turn uninstalled
        // does.
        QTRY_VERIFY(!cache.isInstalled(*AgentRegistry::provider(QStringLiteral("grok"))));
        // The second menu falls within the cache's 15 s, so the count has to stay at 1 while the
        // items now reflect the outcomes.
        std::unique_ptr<QMenu> menu(pane->makeNewTabMenu());
        QCOMPARE(probes->load(), 1);

        QStringList expected;
        // The expected list comes from the model with the same filtered agents, so this part
        // checks how the pane renders entries: a separator as "-", a bare title without a key,
        // else title, tab and spelled key.
        for (const NewTabMenuEntry &entry : NewTabMenuModel::entries(cache.filter(AgentRegistry::all()))) {
            if (entry.kind == NewTabMenuEntry::Kind::separator)
                expected << QStringLiteral("-");
            else if (entry.keyEquivalent.isEmpty())
                expected << entry.title;
            else
                expected << entry.title + QLatin1Char('\t')
                                + KeyMapper::spell(entry.modifiers, entry.keyEquivalent.toUpper());
        }
        // The remote items come from the pane and not from the model, so they are added by hand.
        expected << QStringLiteral("-") << QStringLiteral("New Remote Session…") << QStringLiteral("Remote Hosts…");
        QStringList shown;
        for (const QAction *action : menu->actions())
            shown << (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(shown, expected);
        // Literal checks that do not pass through the model or the filter, so an error shared by
        // both lists would still show. The model's "t" with command reads Ctrl+Shift+T, and its
        // "o" with command and shift reads Ctrl+Shift+Alt+O.
        QVERIFY(!shown.join(QLatin1Char('\n')).contains(QLatin1String("Grok")));
        QVERIFY(shown.join(QLatin1Char('\n')).contains(QLatin1String("\tCtrl+Shift+T")));
        QVERIFY(shown.join(QLatin1Char('\n')).contains(QLatin1String("\tCtrl+Shift+Alt+O")));
    }

    // A window on a remote project offers no local entries: neither terminal, agent nor duty items
    // appear, only the two remote ones.
    void remoteProjectMenu()
    {
        QRVNWindowController window;
        window.sessionManager()->setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv")});
        std::unique_ptr<QMenu> menu(window.terminalPane()->makeNewTabMenu());
        QStringList shown;
        for (const QAction *action : menu->actions())
            shown << (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(shown, QStringList({"New Remote Session…", "-", "Remote Hosts…"}));
    }

    // With no saved host, "New Remote Session…" says so and can open the Remote Hosts
    // window with nothing selected; "Remote Hosts…" presents it the same way.
    void noSavedHost_data()
    {
        // The index of the dialog button to press: 0 opens the hosts window, 1 cancels. The second
        // column lists the calls the hosts window must then receive, in order.
        QTest::addColumn<int>("button");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("Open Remote Hosts…") << 0 << QStringList({"reload none", "present none none"});
        QTest::newRow("Cancel") << 1 << QStringList();
    }
    void noSavedHost()
    {
        QFETCH(int, button);
        QFETCH(QStringList, calls);
        // Overrides the two entry points and writes each call down as text, without calling the
        // base, so the test can compare both order and arguments.
        struct Recording : QRVNRemoteHostsWindow
        {
            QStringList calls;
            void present(const std::optional<QUuid> &selecting, const std::optional<QString> &intro) override
            {
                // An absent optional is written as "none", so a call with neither a host nor an
                // intro reads "present none none".
                calls << QStringLiteral("present %1 %2").arg(selecting ? selecting->toString() : "none",
                                                              intro.value_or(QStringLiteral("none")));
            }
            void reloadHosts(const std::optional<QUuid> &select) override
            {
                calls << QStringLiteral("reload %1").arg(select ? select->toString() : "none");
            }
        } hosts;
        QRVNRemoteHostsWindow::setShared(&hosts);
        // Declared after hosts and therefore run before hosts is destroyed, also when a failed
        // check returns early. The shared pointer never outlives the object it points to.
        auto restore = qScopeGuard([] { QRVNRemoteHostsWindow::setShared(nullptr); });
        ScriptedDialogPresenter presenter;
        presenter.buttons = {button};
        QRVNWindowController window;
        window.terminalPane()->newRemoteSessionClicked();
        // The presenter records the title, the text and then the button labels in order, which is
        // why button 0 is "Open Remote Hosts…".
        QCOMPARE(presenter.shown, QStringList({"No remote hosts yet", "Add your remote machine (address, port, SSH key) first.",
                                               "Open Remote Hosts…", "Cancel"}));
        QCOMPARE(hosts.calls, calls);
        QVERIFY(window.sessionManager()->sessions().isEmpty());
        // Drops the calls of the first part, so the next comparison sees those of
        // remoteHostsClicked alone.
        hosts.calls.clear();
        window.terminalPane()->remoteHostsClicked();
        QCOMPARE(hosts.calls, QStringList({"present none none"}));
    }

    // One routing for every new session: the host first, then the remote dialog, then a
    // local tab with the action's name, agent and role.
    void routing_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("route");
        QTest::addColumn<QString>("name"); // of the local tab; empty: none made
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("role");
        const int host = int(QRVNTerminalPane::NewSessionRoute::host);
        const int remote = int(QRVNTerminalPane::NewSessionRoute::remoteDialog);
        const int local = int(QRVNTerminalPane::NewSessionRoute::local);
        // Host and remote windows route alike whatever the action, so the loop makes two rows for
        // each of the three actions. Local rows differ in name, agent and role and are written out
        // below.
        for (const QString &action : {QStringLiteral("terminal"), QStringLiteral("agent"), QStringLiteral("duty")}) {
            QTest::addRow("host, %s", qPrintable(action)) << "host" << action << host << "" << "" << "";
            QTest::addRow("remote, %s", qPrintable(action)) << "remote" << action << remote << "" << "" << "";
        }
        QTest::newRow("local, terminal") << "local" << "terminal" << local << "terminal" << "shell" << "plain";
        // "*" means that the name is not fixed: the test then only requires that it is not empty.
        QTest::newRow("local, agent") << "local" << "agent" << local << "*" << "codex" << "plain";
        QTest::newRow("local, duty") << "local" << "duty" << local << "duty" << "claude" << "duty";
    }
    void routing()
    {
        QFETCH(QString, window);
        QFETCH(QString, action);
        QFETCH(int, route);
        QFETCH(QString, name);
        QFETCH(QString, agent);
        QFETCH(QString, role);
        ScriptedDialogPresenter presenter; // a remote window with no saved host says so: Cancel
        presenter.buttons = {1};
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(TestHome::makeDir(QStringLiteral("routing")));
        // The terminal tab starts tmux: on a server of this test's own, ended when it ends.
        PrivateTmux tmux(QStringLiteral("routing-tmux"));
        // Has to come before the action, because opening the terminal tab is what starts tmux.
        tmux.applyTo(*manager);
        ScriptedHostClient client; // answers on a later turn, after the checks below
        HostProjectLink link;
        link.setClient(&client);
        // Host and remote windows both have a remote project; only the host window also has a
        // link. That difference alone decides between the two routes.
        if (window == QLatin1String("host")) {
            manager->setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv")});
            manager->setHostLink(&link);
        } else if (window == QLatin1String("remote")) {
            manager->setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv")});
        }
        QRVNTerminalPane *pane = controller.terminalPane();
        // A file is shown beforehand so that the checks below can tell whether the action cleared
        // the selection.
        pane->setSelectedFile(QStringLiteral("/some/file"));
        QCOMPARE(int(pane->newSessionRoute()), route);
        if (action == QLatin1String("terminal"))
            pane->openTerminalTab();
        else if (action == QLatin1String("agent"))
            pane->newSessionForAgent(QStringLiteral("codex"));
        else
            pane->newDutySession();
        // value(0) gives an empty string when no dialog was shown, so one comparison covers both
        // the remote window and the others.
        QCOMPARE(presenter.shown.value(0), window == QLatin1String("remote") ? QStringLiteral("No remote hosts yet") : QString());
        // An empty name marks the rows that make no local tab; they end here with the session list
        // still empty.
        if (name.isEmpty()) {
            QVERIFY(manager->sessions().isEmpty());
            // The host is asked and its answer will be the tab to show; the remote
            // dialog, cancelled, leaves the file shown.
            const bool onHost = window == QLatin1String("host");
            QCOMPARE(client.methods(), onHost ? QStringList{QStringLiteral("session.create")} : QStringList{});
            QCOMPARE(pane->selectedFile(),
                     onHost ? std::nullopt : std::optional<QString>(QStringLiteral("/some/file")));
            return;
        }
        QCOMPARE(manager->sessions().size(), 1);
        const Session *made = manager->activeSession();
        QVERIFY(made);
        if (name != QLatin1String("*"))
            QCOMPARE(made->name(), name);
        QVERIFY(!made->name().isEmpty());
        QCOMPARE(made->agent().id(), agent);
        QCOMPARE(sessionRoleRawValue(made->role()), role);
        // A new local tab takes over the pane, so the file chosen above is no longer selected.
        QVERIFY(!pane->selectedFile());
        // Only the shell row looks at tmux, and only where it is available; elsewhere the checks
        // above are the whole test.
        if (agent == QLatin1String("shell") && tmux.isAvailable()) {
            // The tab's tmux runs on the test's server, which ends with the test.
            const QString folder = SessionLaunchCommand::tmuxSessionName(*manager->projectDir());
            // The tmux session appears some time after the tab is made, hence the polling. Its
            // name is derived from the project folder.
            QTRY_VERIFY_WITH_TIMEOUT(tmux.sessions().contains(folder), 30000);
        }
        // Closes the one session, at index 0, while the private tmux server still exists.
        manager->closeSession(0);
    }
};

QRVN_TEST(NewTabActionsTest)
} // namespace TestFile_NewTabActionsTest

#include "NewTabActionsTest.moc"
