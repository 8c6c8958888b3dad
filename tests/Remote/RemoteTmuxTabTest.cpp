/*
 * Runs remote tabs end to end: a SessionManager tab starts ssh to an sshd on loopback, which
 * attaches to a tmux session there running a small shell script as the agent. The tests judge the
 * outcome by the text on the tab's screen, the tab's link state and what tmux on the far side
 * reports. initTestCase sets up the far machine, the ssh wrapper and the shared host store once.
 * If sshd cannot start, its error text is kept and the tests that need it skip, while
 * refusedEntries swaps in an ssh program and a host store of its own and restores the shared ones
 * afterwards.
 */
#include "FakeTool.h"
#include "LoopbackSshd.h"
#include "PrivateSessionBus.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "TmuxAt.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Platform/WakeMonitor.h"
#include "Remote/RemoteProject.h"
#include "Remote/QRVNRemoteSessionDialog.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostReportCache.h"
#include "Remote/RemoteSessionDialogView.h"
#include "Remote/RemoteHostStore.h"
#include "Remote/RemoteSessionSpec.h"
#include "Remote/RemoteWakeReconnector.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

namespace TestFile_RemoteTmuxTabTest {
namespace {
// The far machine: the HOME and tmux sockets sshd gives every session, and a login
// profile whose PATH holds tmux and the fake agents.
struct FarMachine
{
    QString home = TestHome::makeDir(QStringLiteral("tab-far-home"));
    // A socket folder of its own gives these tests their own tmux server, so the kill-server in
    // cleanupTestCase cannot end sessions the user has open.
    QString tmuxDir = TestHome::makeDir(QStringLiteral("tab-far-tmux"));
    QString bin() const { return home + QStringLiteral("/bin"); }

    int tmux(const QStringList &arguments, QString *output = nullptr) const { return tmuxAt(tmuxDir, arguments, output); }
    bool hasSession(const QString &name) const
    {
        // The '=' asks tmux for an exact name; a plain target also matches by prefix, so another
        // session could answer for a missing one. A tmux that did not end normally gives -1 and so
        // counts as "no session".
        return tmux({QStringLiteral("has-session"), QStringLiteral("-t"), QLatin1Char('=') + name}) == 0;
    }
};

// Gives empty text while the tab has no terminal view, so a polling check goes on waiting instead
// of following a null pointer.
QString screen(Session *session)
{
    return session->terminalView() ? session->terminalView()->currentScreenText() : QString();
}
}

// Remote tmux tabs over a real sshd on loopback, with a fake agent in a real tmux there:
// the tab draws the agent, survives a dropped link, reconnects on Enter and after a wake,
// stops on the host and comes back from the saved tabs.
class RemoteTmuxTabTest : public QObject
{
    Q_OBJECT

    FarMachine m_far;
    std::unique_ptr<LoopbackSshd> m_sshd;
    // Empty both when sshd runs and when it was never tried, so cleanupTestCase looks at m_sshd as
    // well.
    QString m_sshdError;
    // Filled only after sshd has started; tests that build a spec from it check m_sshdError first.
    RemoteHost m_entry;
    // Shared as a raw pointer through RemoteHostStore::setShared, so the pointer must be cleared
    // or replaced before this store is destroyed.
    std::unique_ptr<RemoteHostStore> m_store;

    // The agent ID is "codex" whatever script is run; `agent` only picks the file in the far bin
    // folder. The tmux session name comes from `id`, so the default gives each call a session of
    // its own, while a caller that needs the tab's id to match must pass the same one to
    // createRemoteSession.
    RemoteSessionSpec spec(const QString &agent, const QString &directory = QStringLiteral("~"),
                           const QUuid &id = QUuid::createUuid()) const
    {
        return RemoteSessionSpec::make({m_entry, directory, QStringLiteral("codex"), m_far.bin() + QLatin1Char('/') + agent},
                                       id);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The far machine is this same machine, so a local lookup decides it. A skip in
        // initTestCase skips all the tests of the class.
        if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
            QSKIP("tmux is not installed");
        QDir().mkpath(m_far.bin());
        QFile profile(m_far.home + QStringLiteral("/.profile"));
        QVERIFY(profile.open(QIODevice::WriteOnly));
        // Replaces PATH instead of extending it: the fake agents come first and hide installed
        // ones of the same name, and the user's own folders play no part.
        profile.write("PATH='" + m_far.bin().toUtf8() + "':/usr/bin:/bin; export PATH\n");
        profile.close();
        // Answers each line with a "got:" prefix, which tells the agent's reply from the
        // terminal's echo of the typed text. It runs until its input ends, so it outlives a
        // dropped link inside tmux.
        FakeTool::write(m_far.bin() + QStringLiteral("/fake-agent"),
                        "echo fake-agent-ready\nwhile read line; do echo \"got:$line\"; done\n");
        // Ends by itself after a second with exit code 0, which gives a tab whose agent has
        // finished without anyone stopping it.
        FakeTool::write(m_far.bin() + QStringLiteral("/quick-agent"), "echo quick-agent-ran\nsleep 1\nexit 0\n");

        m_sshd = std::make_unique<LoopbackSshd>(TestHome::makeDir(QStringLiteral("tab-sshd")));
        m_sshdError = m_sshd->start({{"HOME", m_far.home}, {"TMUX_TMPDIR", m_far.tmuxDir}});
        // Returns without a failure, so that tests needing no sshd still run and the others can
        // skip with the reason.
        if (!m_sshdError.isEmpty())
            return;
        RemoteCommand::setSshProgramForTesting(m_sshd->sshWrapper());
        m_entry = m_sshd->entry(QStringLiteral("loopback"));
        QFile known(m_sshd->knownHostsPath());
        QVERIFY(known.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The known_hosts form for a port other than 22 is "[address]:port key". With the key in
        // place before the first connection, ssh does not meet an unknown host.
        known.write("[127.0.0.1]:" + QByteArray::number(m_sshd->port()) + ' ' + m_sshd->hostPublicKey().toUtf8() + '\n');
        known.close();
        m_store = std::make_unique<RemoteHostStore>(TestHome::makeDir(QStringLiteral("tab-config")));
        // upsert returns an error text, so an empty string means the entry was saved.
        QCOMPARE(m_store->upsert(m_entry), QString());
        RemoteHostStore::setShared(m_store.get());
    }

    void cleanupTestCase()
    {
        // Done while sshd is still up and the ssh wrapper is still set; both go away further down.
        if (m_sshdError.isEmpty() && m_sshd)
            LoopbackSshd::endSharedConnection(m_entry);
        // Also ends sessions the tests left behind, such as that of the closed tab. The exit code
        // is ignored because no server may be running.
        m_far.tmux({QStringLiteral("kill-server")});
        RemoteHostStore::setShared(nullptr);
        RemoteCommand::setSshProgramForTesting(QString());
        m_sshd.reset();
    }

    // A dropped link keeps the agent running there; typing is swallowed until Enter
    // attaches to the same session again; stopping on the host ends it.
    void dropReconnectAndStop()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        SessionManager manager;
        const QUuid id = QUuid::createUuid();
        // The same id goes into the spec and the tab, which ties the tab to its session name:
        // "quorvane-" followed by the id in lower case without braces.
        const RemoteSessionSpec s = spec(QStringLiteral("fake-agent"), QStringLiteral("~"), id);
        Session *tab = manager.createRemoteSession(s, QStringLiteral("far"), true, false, id);
        QCOMPARE(tab->id(), id);
        QCOMPARE(s.tmuxSession, QStringLiteral("quorvane-") + id.toString(QUuid::WithoutBraces).toLower());
        // The link counts as connected from the moment the tab is created, before the far side has
        // printed anything, so the screen text is what proves the connection.
        QCOMPARE(tab->remoteLink(), RemoteLinkState::connected());
        QTRY_VERIFY2_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("fake-agent-ready")), qPrintable(screen(tab)), 30000);
        tab->terminalView()->sendViewInput("first\r");
        QTRY_VERIFY_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("got:first")), 20000);
        // Only a Claude tab follows its agent's state; this one stays idle while it works.
        QCOMPARE(tab->state(), SessionState::idle);

        // Ending the local process stands for a dropped link: nothing tells tmux to stop, so the
        // session and its agent stay.
        tab->terminalView()->terminateProcess();
        QTRY_VERIFY_WITH_TIMEOUT(tab->isRemoteDisconnected(), 20000);
        QCOMPARE(tab->remoteLink(), RemoteLinkState::disconnected(RemoteExit::connectionLost()));
        QVERIFY2(screen(tab).contains(QStringLiteral("Disconnected from loopback \u2014 the agent keeps running there.")),
                 qPrintable(screen(tab)));
        QVERIFY(m_far.hasSession(s.tmuxSession));

        // Sent without Enter, so the tab must stay disconnected and the text must go nowhere.
        tab->terminalView()->sendViewInput("lost");
        QVERIFY(tab->isRemoteDisconnected());
        tab->terminalView()->sendViewInput("\r");
        // Checked without waiting because the state changes within the call that sends Enter; only
        // the redrawn screen takes time.
        QCOMPARE(tab->remoteLink(), RemoteLinkState::connected());
        // The same tmux session: the earlier output is drawn again, and the agent answers.
        QTRY_VERIFY2_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("got:first")), qPrintable(screen(tab)), 30000);
        tab->terminalView()->sendViewInput("second\r");
        QTRY_VERIFY_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("got:second")), 20000);
        // Text held back while disconnected would reach the agent ahead of "second" and give
        // "got:lost" or "got:lostsecond"; both contain the string refused here.
        QVERIFY(!screen(tab).contains(QStringLiteral("got:lost")));
        QString sessions;
        m_far.tmux({QStringLiteral("list-sessions"), QStringLiteral("-F"), QStringLiteral("#{session_name}")}, &sessions);
        // The list holds only session names. One occurrence shows that reconnecting attached to
        // the old session and did not add another whose name contains the same id.
        QCOMPARE(sessions.count(s.tmuxSession), 1);

        // Stays empty until the callback has run, so the wait can tell "no answer yet" from every
        // kind of outcome.
        std::optional<SessionManager::RemoteStopOutcome> outcome;
        SessionManager::stopRemoteAgent(s, [&](const auto &o) { outcome = o; });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
        QCOMPARE(int(outcome->kind), int(SessionManager::RemoteStopOutcome::Kind::stopped));
        QVERIFY(!m_far.hasSession(s.tmuxSession));
        // Nobody ends the tab's process this time: it finishes because its session is gone. The
        // tab must read that as the agent's end and not as a lost link, which is what it reported
        // after terminateProcess.
        QTRY_VERIFY_WITH_TIMEOUT(tab->isRemoteDisconnected(), 20000);
        QCOMPARE(tab->remoteLink(), RemoteLinkState::disconnected(RemoteExit::agentEnded()));
    }

    // The owner's path: the dialog checks the host over ssh, offers the agent it found,
    // and its choice becomes a tab running that agent in tmux there.
    void startedFromTheDialog()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        // Bears a real agent's name so that the dialog's check of the host can find it, and exists
        // only for this test; the guard below removes it even when a check returns early.
        FakeTool::write(m_far.bin() + QStringLiteral("/codex"),
                        "echo fake-agent-ready\nwhile read line; do echo \"got:$line\"; done\n");
        auto removeAgent = qScopeGuard([this] { QFile::remove(m_far.bin() + QStringLiteral("/codex")); });
        // Without this an earlier report on the host could take the place of the ssh check. It is
        // cleared again at the end because the new report names a file that is about to be
        // removed.
        RemoteHostReportCache::shared().clear();
        QRVNRemoteSessionDialog dialog({m_entry}, QRVNRemoteSessionDialog::Mode::newSession, std::nullopt);
        QElapsedTimer waited;
        waited.start();
        // show() comes back only when the dialog has closed, so a timer running inside its event
        // loop has to press the button. It looks every 100 ms and clicks once the button is
        // enabled; after 45 seconds it rejects the dialog, so a check that never finishes fails at
        // QVERIFY(choice) and does not hang the run.
        QTimer answer;
        answer.setInterval(100);
        connect(&answer, &QTimer::timeout, this, [&] {
            auto *view = qobject_cast<RemoteSessionDialogView *>(QApplication::activeModalWidget());
            if (!view)
                return;
            if (view->firstButton->isEnabled())
                view->firstButton->click();
            else if (waited.elapsed() > 45000)
                view->reject();
        });
        answer.start();
        std::optional<QRVNRemoteSessionDialog::Choice> choice;
        dialog.show(nullptr, [&](const auto &c) { choice = c; });
        answer.stop();
        QVERIFY(choice);
        QCOMPARE(choice->agentID, QStringLiteral("codex"));
        QCOMPARE(choice->agentCommand, m_far.bin() + QStringLiteral("/codex"));

        SessionManager manager;
        const QUuid id = QUuid::createUuid();
        const RemoteSessionSpec s = RemoteSessionSpec::make(*choice, id);
        Session *tab = manager.createRemoteSession(s, std::nullopt, true, false, id);
        QTRY_VERIFY2_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("fake-agent-ready")), qPrintable(screen(tab)), 30000);
        QVERIFY(m_far.hasSession(s.tmuxSession));
        std::optional<SessionManager::RemoteStopOutcome> outcome;
        SessionManager::stopRemoteAgent(s, [&](const auto &o) { outcome = o; });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
        RemoteHostReportCache::shared().clear();
    }

    // After a wake only the tab whose link was lost connects again, four seconds later;
    // detached, ended and failed tabs, and a lost tab closed meanwhile, are left alone.
    void wakeReconnectsOnlyTheLostTab()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        PrivateSessionBus bus;
        if (!bus.isRunning())
            QSKIP("dbus-daemon is not available");
        // Two connections to the private bus play the two sides: this one owns logind's name and
        // sends the sleep signals, the other belongs to the monitor under test.
        QDBusConnection login = bus.connect(QStringLiteral("logind"));
        QVERIFY(login.registerService(QStringLiteral("org.freedesktop.login1")));
        WakeMonitor wake(bus.connect(QStringLiteral("app")));
        QVERIFY(wake.isListening());
        RemoteWakeReconnector reconnector(&wake);
        RemoteWakeReconnector::setShared(&reconnector);
        // Declared after the reconnector, so it runs before the reconnector is destroyed and the
        // shared pointer never outlives the object.
        auto reset = qScopeGuard([] { RemoteWakeReconnector::setShared(nullptr); });

        SessionManager manager;
        // These two specs are kept because their session names are needed later, to detach the one
        // and to stop both agents.
        const RemoteSessionSpec lostSpec = spec(QStringLiteral("fake-agent"));
        const RemoteSessionSpec detachedSpec = spec(QStringLiteral("fake-agent"));
        Session *lost = manager.createRemoteSession(lostSpec, QStringLiteral("lost"), true, false, std::nullopt);
        Session *closed = manager.createRemoteSession(spec(QStringLiteral("fake-agent")), QStringLiteral("closed"),
                                                      false, false, std::nullopt);
        Session *detached = manager.createRemoteSession(detachedSpec, QStringLiteral("detached"), false, false, std::nullopt);
        Session *ended = manager.createRemoteSession(spec(QStringLiteral("quick-agent")), QStringLiteral("ended"), false,
                                                     false, std::nullopt);
        // The folder does not exist there, so the start fails with exit code 1.
        Session *failed = manager.createRemoteSession(spec(QStringLiteral("fake-agent"), QStringLiteral("~/no such dir")),
                                                      QStringLiteral("failed"), false, false, std::nullopt);
        // The other two are not checked for output: the failed tab has no agent to show, and the
        // quick agent may be over before its screen is looked at. The joint wait below covers
        // them.
        for (Session *tab : {lost, closed, detached})
            QTRY_VERIFY2_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("fake-agent-ready")), qPrintable(screen(tab)), 30000);
        lost->terminalView()->terminateProcess();
        closed->terminalView()->terminateProcess();
        // Detaches from the tmux side, so the client leaves in good order while the session lives
        // on. The tab must tell this from the two links cut just above.
        QCOMPARE(m_far.tmux({QStringLiteral("detach-client"), QStringLiteral("-s"), QLatin1Char('=') + detachedSpec.tmuxSession}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(lost->isRemoteDisconnected() && closed->isRemoteDisconnected()
                                     && detached->isRemoteDisconnected() && ended->isRemoteDisconnected()
                                     && failed->isRemoteDisconnected(),
                                 40000);
        QCOMPARE(detached->remoteLink(), RemoteLinkState::disconnected(RemoteExit::detached()));
        QCOMPARE(ended->remoteLink(), RemoteLinkState::disconnected(RemoteExit::agentEnded()));
        QCOMPARE(failed->remoteLink(), RemoteLinkState::disconnected(RemoteExit::failed(1)));
        QVERIFY(screen(failed).contains(QStringLiteral("Could not start on loopback (exit 1). Press Enter to retry.")));
        // Turns null if closing deletes the session, so the last check can accept both a deleted
        // tab and one that still exists but stayed disconnected.
        QPointer<Session> closedTab(closed);
        manager.closeSession(manager.sessions().indexOf(closed));

        // Has to exist before the signals are sent. The first signal (true) announces sleep and
        // the second (false) the wake, so exactly one didWake is expected from the pair.
        QSignalSpy wakes(&wake, &WakeMonitor::didWake);
        QVERIFY(PrivateSessionBus::sendPrepareForSleep(login, true));
        QVERIFY(PrivateSessionBus::sendPrepareForSleep(login, false));
        QTRY_COMPARE(wakes.count(), 1);
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(lost->remoteLink(), RemoteLinkState::connected(), 8000);
        // The clock starts only after the wake was noticed, so it can read a little under the four
        // seconds; 3500 ms leaves half a second for that and still rules out an immediate
        // reconnect.
        QVERIFY2(clock.elapsed() >= 3500, qPrintable(QString::number(clock.elapsed())));
        // Gives a wrong reconnect of another tab time to show; otherwise the checks below would
        // run at the very moment the lost tab came back.
        QTest::qWait(500);
        QCOMPARE(detached->remoteLink(), RemoteLinkState::disconnected(RemoteExit::detached()));
        QCOMPARE(ended->remoteLink(), RemoteLinkState::disconnected(RemoteExit::agentEnded()));
        QCOMPARE(failed->remoteLink(), RemoteLinkState::disconnected(RemoteExit::failed(1)));
        QVERIFY(!closedTab || closedTab->isRemoteDisconnected());
        // Tidying up without waiting for an outcome: only the entry id and the session name are
        // the real ones here, the other fields are filler.
        for (const QString &name : {lostSpec.tmuxSession, detachedSpec.tmuxSession})
            SessionManager::stopRemoteAgent(RemoteSessionSpec{m_entry.id, "h", "~", "codex", "x", name});
    }

    // The tab is saved with its spec and comes back, with its id, name and session name,
    // attached to the tmux session that kept running; opened from a host project window,
    // it is saved with that project, not with the folder the application started in.
    void savedAndRestored_data()
    {
        QTest::addColumn<bool>("hostWindow");
        QTest::newRow("local project") << false;
        QTest::newRow("host project") << true;
    }
    void savedAndRestored()
    {
        QFETCH(bool, hostWindow);
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        const QString folder = TestHome::makeDir(QStringLiteral("tab-project"));
        const RemoteProject remote(m_entry.id, QStringLiteral("~/far-project"));
        // The key under which the tabs are saved and looked up again: the remote project's
        // identity for a host window, the folder path otherwise.
        const QString project = hostWindow ? remote.identity() : folder;
        const auto openIn = [&](SessionManager &manager) {
            if (hostWindow)
                manager.setRemoteProject(remote);
            else
                manager.setProjectDir(folder);
        };
        // Lives outside the inner scope because both managers, the one that saves and the one that
        // restores, use it.
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("tab-persist")));
        const RemoteSessionSpec s = spec(QStringLiteral("fake-agent"));
        // Gets the tab's id back out of the session name: mid(9) drops the nine characters of
        // "quorvane-", and the braces are put back around the rest before it is parsed.
        const QUuid id = QUuid::fromString(QStringLiteral("{") + s.tmuxSession.mid(9) + QStringLiteral("}"));
        {
            // The inner scope plays the application quitting: the manager and its tab are
            // destroyed at its end, so the save must come before that, and the agent there must
            // survive it.
            SessionManager manager;
            manager.setPersistence(&persistence);
            openIn(manager);
            Session *tab = manager.createRemoteSession(s, QStringLiteral("kept"), true, false, id);
            QTRY_VERIFY_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("fake-agent-ready")), 30000);
            tab->terminalView()->sendViewInput("before restart\r");
            QTRY_VERIFY_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("got:before restart")), 20000);
            persistence.saveSessions(manager);
        }
        QVERIFY(persistence.loadSessionsFile(project));
        QVERIFY(!persistence.loadSessionsFile(QDir::currentPath()));
        QVERIFY(m_far.hasSession(s.tmuxSession));
        SessionManager restored;
        restored.setPersistence(&persistence);
        openIn(restored);
        bool done = false;
        persistence.restoreSessions(project, &restored, [&] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(restored.sessions().size(), 1);
        Session *tab = restored.sessions().first();
        QCOMPARE(tab->id(), id);
        QCOMPARE(tab->name(), QStringLiteral("kept"));
        QCOMPARE(tab->remote(), std::optional<RemoteSessionSpec>(s));
        // Only the session that kept running has this line; a newly started agent would show
        // nothing but its ready line.
        QTRY_VERIFY2_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("got:before restart")), qPrintable(screen(tab)),
                                  30000);
        std::optional<SessionManager::RemoteStopOutcome> outcome;
        SessionManager::stopRemoteAgent(s, [&](const auto &o) { outcome = o; });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
    }

    // An entry that fails validation, or one no longer saved, starts no ssh; the tab
    // says why in its yellow line, and Enter tries again.
    void refusedEntries()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("tab-refused"));
        const QString ran = dir + QStringLiteral("/ran");
        // This ssh only appends to a file, so the file's existence at the end shows whether
        // anything started ssh at all.
        RemoteCommand::setSshProgramForTesting(FakeTool::write(dir + QStringLiteral("/ssh"), "echo ran >> '" + ran.toUtf8() + "'\n"));
        auto restore = qScopeGuard([this] {
            // This test also runs when sshd could not start, so the wrapper is asked for only when
            // there is one.
            RemoteCommand::setSshProgramForTesting(m_sshd && m_sshdError.isEmpty() ? m_sshd->sshWrapper() : QString());
        });
        RemoteHostStore store(TestHome::makeDir(QStringLiteral("tab-refused-config")));
        RemoteHostStore::setShared(&store);
        // Runs before the local store is destroyed, since it is declared after it; the shared
        // pointer thus never points at a dead store.
        auto resetStore = qScopeGuard([this] { RemoteHostStore::setShared(m_store.get()); });
        RemoteHost bad;
        bad.id = QUuid::createUuid();
        bad.name = QStringLiteral("evil");
        // ssh would take a host beginning with '-' for an option, here one that names a command to
        // run.
        bad.host = QStringLiteral("-oProxyCommand=pwned");
        // Saving accepts the entry, so the refusal checked below comes from starting the session.
        QCOMPARE(store.upsert(bad), QString());

        SessionManager manager;
        Session *tab = manager.createRemoteSession(RemoteSessionSpec::make({bad, "~", "claude", "claude"}, QUuid::createUuid()),
                                                   std::nullopt, true, false, std::nullopt);
        // Known at once, as no process is involved; -1 stands where an exit code would be, unlike
        // the failed(1) of a start that did reach the host.
        QCOMPARE(tab->remoteLink(), RemoteLinkState::disconnected(RemoteExit::failed(-1)));
        QCOMPARE(tab->state(), SessionState::exited);
        QVERIFY2(screen(tab).contains(QStringLiteral("Host and user must not start with '-'")), qPrintable(screen(tab)));

        // Keeps the bad host but has an id that was never saved. The message about the missing
        // entry therefore shows that the lookup by id comes before the check of the host.
        RemoteHost gone = bad;
        gone.id = QUuid::createUuid();
        gone.name = QStringLiteral("gone");
        Session *orphan = manager.createRemoteSession(RemoteSessionSpec::make({gone, "~", "claude", "claude"}, QUuid::createUuid()),
                                                      std::nullopt, true, false, std::nullopt);
        QVERIFY2(screen(orphan).contains(QStringLiteral("Host \u201cgone\u201d is no longer in Remote Hosts.")),
                 qPrintable(screen(orphan)));
        orphan->terminalView()->sendViewInput("\r");
        QCOMPARE(orphan->remoteLink(), RemoteLinkState::disconnected(RemoteExit::failed(-1)));

        // Stopping on the host: the same refusal, and the same text for the owner.
        std::optional<SessionManager::RemoteStopOutcome> outcome;
        SessionManager::stopRemoteAgent(*tab->remote(), [&](const auto &o) { outcome = o; });
        QTRY_VERIFY(outcome.has_value());
        QCOMPARE(int(outcome->kind), int(SessionManager::RemoteStopOutcome::Kind::refused));
        QCOMPARE(outcome->message, QStringLiteral("Host and user must not start with '-'"));
        // A process started by mistake needs a moment to write its file; without the pause the
        // check could pass too early.
        QTest::qWait(200);
        QVERIFY(!QFile::exists(ran));
    }
};

QRVN_TEST(RemoteTmuxTabTest)
} // namespace TestFile_RemoteTmuxTabTest

#include "RemoteTmuxTabTest.moc"
