#include "AlertAnswerer.h"
#include "LoopbackSshd.h"
#include "RealHost.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "BuildIdentity.h"
#include "Platform/BuildConstants.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "QRVNAppDelegate.h"
#include "QRVNTab.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostKeyTrust.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostUpdater.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/QRVNRemoteSessionDialog.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostStore.h"
#include "Remote/RemoteSessionSpec.h"
#include "Remote/RemoteWindowRestore.h"
#include "Session.h"
#include "SessionManager.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/stat.h>

namespace TestFile_HostSshXTest {
namespace {
const QString kAlias = QStringLiteral("qrvn-box");

QString screen(Session *session)
{
    return session && session->terminalView() ? session->terminalView()->currentScreenText() : QString();
}

// The highest count the shell's loop has printed on the tab's screen; -1 for none.
int lastTick(Session *session)
{
    int last = -1;
    QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("tick-(\\d+)")).globalMatch(screen(session));
    while (it.hasNext())
        last = std::max(last, it.next().captured(1).toInt());
    return last;
}

bool clickOn(QWidget *widget)
{
    return widget && XHarness::click(widget->mapToGlobal(widget->rect().center()));
}

// Clicks into a field and types, as the owner fills the form.
bool typeInto(QLineEdit *field, const QString &text)
{
    if (!clickOn(field) || !QTest::qWaitFor([field] { return field->hasFocus(); }, 5000))
        return false;
    return XHarness::type(text) && QTest::qWaitFor([field, text] { return field->text() == text; }, 10000);
}

void settle()
{
    QTest::qWait(400); // let the window draw before the picture
}
}

// Host windows over a real sshd on loopback, reached through an ssh config alias on the
// server's own port with the Port field left empty, on a real display: the alias checked
// and its key trusted from the Remote Hosts window, a shell tab of a host window through
// a kill -9 of `quorvane host` and its restart and through an Install / Update, a remote
// tmux tab through a quit and a relaunch, and a host whose key changed.
class HostSshXTest : public QObject
{
    Q_OBJECT

    QString m_farHome;
    std::unique_ptr<LoopbackSshd> m_sshd;
    QString m_sshdError;
    RemoteHost m_entry;
    std::unique_ptr<RealHost> m_host;
    std::unique_ptr<QRVNWindowController> m_window;
    bool m_hasShell = false;

    QString appDir() const { return m_farHome + ProductIdentity::current().remoteAppPath().mid(1); }
    QString tmuxDir() const { return m_farHome + QStringLiteral("/tmux"); }

    // The far machine's environment: what sshd gives every session and what its host
    // runs with. tmux keeps its server in a folder of the test's own.
    QProcessEnvironment farEnvironment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), m_farHome);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_farHome + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_farHome + QStringLiteral("/run"));
        env.insert(QStringLiteral("TMUX_TMPDIR"), tmuxDir());
        env.insert(QStringLiteral("PATH"), m_farHome + QStringLiteral("/bin:/usr/bin:/bin"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + m_farHome + QStringLiteral("/no-system-bus"));
        return env;
    }

    bool skip() const { return !m_sshdError.isEmpty(); }

    // Whatever host runs there now (the one the test started, or one an update started).
    void stopFarHost()
    {
        const QString exe = appDir() + QStringLiteral("/current/quorvane");
        QProcess stop;
        stop.setProcessEnvironment(farEnvironment());
        stop.start(QFileInfo::exists(exe) ? exe : QStringLiteral(QRVN_APP_EXECUTABLE), {QStringLiteral("host-stop")});
        stop.waitForFinished(30000);
    }

    // The project's window, shown and synced with the host; empty when it is, else why not.
    QString openHostWindow()
    {
        m_window = std::make_unique<QRVNWindowController>();
        QWidget *window = m_window->window();
        window->resize(900, 620);
        window->move(10, 10);
        window->show();
        if (!XHarness::focus(*window))
            return QStringLiteral("the window took no focus");
        m_window->openRemoteProject(RemoteProject{m_entry.id, QStringLiteral("~/proj")}, QStringLiteral("box"));
        if (!QTest::qWaitFor([this] { return link() && link()->synced(); }, 60000))
            return QStringLiteral("the window did not sync with the host: ") + banner();
        return {};
    }

    QRVNTerminalPane *pane() const { return m_window->terminalPane(); }
    HostProjectLink *link() const { return m_window->sessionManager()->hostLink(); }
    QString banner() const { return pane()->hostBannerLabel()->text(); }
    // The window's one tab, looked up afresh: after a host restart the tab's session is
    // a new one, reattached to the same shell.
    Session *shell() const
    {
        const QList<Session *> sessions = m_window->sessionManager()->sessions();
        return sessions.size() == 1 ? sessions.first() : nullptr;
    }
    // The one tab attached and showing its loop past `count`.
    bool shellCountsPast(int count) const
    {
        Session *s = shell();
        return s && link()->attached().contains(s->id()) && lastTick(s) > count;
    }
    // What the shown tabs of the window say under their names.
    QStringList tabSubtitles() const
    {
        QStringList lines;
        // QRVNTab has no meta-object of its own, so findChildren would take any widget.
        for (QWidget *widget : pane()->findChildren<QWidget *>()) {
            const auto *tab = dynamic_cast<const QRVNTab *>(widget);
            if (tab && tab->isVisible() && tab->subtitle())
                lines << tab->subtitle()->text();
        }
        return lines;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QRVN_RUN_UNDER_X_ON_SCREEN("HostSshXTest", 1500, 900);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        // Closing a host window does not stop to say that its work goes on there.
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::keepRunningSuppressedKey), true);
        QApplication::setQuitOnLastWindowClosed(false);
        m_farHome = TestHome::makeDir(QStringLiteral("far"));
        for (const QString &dir : {QStringLiteral("/run"), QStringLiteral("/tmux"), QStringLiteral("/bin")}) {
            QDir().mkpath(m_farHome + dir);
            ::chmod(QFile::encodeName(m_farHome + dir).constData(), 0700);
        }
        // No user service manager there: an update starts the host detached.
        QFile systemctl(m_farHome + QStringLiteral("/bin/systemctl"));
        QVERIFY(systemctl.open(QIODevice::WriteOnly));
        systemctl.write("#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
        systemctl.close();
        systemctl.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The remote tmux tab's program: it says where it runs and answers each line.
        QFile agent(m_farHome + QStringLiteral("/bin/far-agent"));
        QVERIFY(agent.open(QIODevice::WriteOnly));
        agent.write("#!/bin/sh\necho \"far-agent ready in $(pwd)\"\nwhile read line; do echo \"far-agent got: $line\"; done\n");
        agent.close();
        agent.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Host mode installed as this build, laid out as an install leaves it ("current"
        // a link to a build's folder), until the update test installs a copy.
        QDir().mkpath(appDir() + QStringLiteral("/versions/test-build"));
        QFile::link(QStringLiteral(QRVN_APP_EXECUTABLE), appDir() + QStringLiteral("/versions/test-build/quorvane"));
        QFile::link(QStringLiteral("versions/test-build"), appDir() + QStringLiteral("/current"));
        QDir().mkpath(m_farHome + QStringLiteral("/proj"));
        QProcess git;
        git.start(QStringLiteral("git"), {QStringLiteral("-C"), m_farHome + QStringLiteral("/proj"), QStringLiteral("init"), QStringLiteral("-q")});
        QVERIFY(git.waitForFinished(30000));

        m_sshd = std::make_unique<LoopbackSshd>(TestHome::makeDir(QStringLiteral("sshd")));
        QMap<QString, QString> env;
        const QProcessEnvironment far = farEnvironment();
        for (const QString &key : far.keys())
            env.insert(key, far.value(key));
        m_sshdError = m_sshd->start(env);
        if (m_sshdError.isEmpty() && QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
            m_sshdError = QStringLiteral("tmux is not installed");
        if (m_sshdError.isEmpty() && QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty())
            m_sshdError = QStringLiteral("rsync is not installed (scripts/install-deps.sh installs it)");
        if (!m_sshdError.isEmpty())
            return;
        // The owner's ~/.ssh/config names the server only as an alias with its own port;
        // its key is not known yet.
        RemoteCommand::setSshProgramForTesting(m_sshd->sshWrapper());
        QVERIFY(m_sshd->port() != 22);
        (void)m_sshd->aliasEntry(kAlias);
        QFile::remove(m_sshd->knownHostsPath());
        // The far host's shells keep their tmux server in the far folder too.
        qputenv("TMUX_TMPDIR", tmuxDir().toUtf8());
        m_host = std::make_unique<RealHost>(m_farHome);
        QVERIFY2(m_host->start(), qPrintable(m_host->log()));
    }

    void cleanupTestCase()
    {
        if (!XHarness::isUnderX())
            return;
        if (m_window)
            m_window->windowWillClose();
        m_window.reset();
        if (skip())
            return;
        stopFarHost();
        m_host.reset();
        QProcess::execute(QStringLiteral("tmux"), {QStringLiteral("kill-server")});
        if (!m_entry.id.isNull())
            LoopbackSshd::endSharedConnection(m_entry);
        RemoteCommand::setSshProgramForTesting(QString());
        m_sshd.reset();
    }

    // A new entry naming only the alias, the Port field left empty: checked, its unknown
    // key shown with its fingerprint and trusted on the owner's click, checked again.
    void aliasCheckedAndTrusted()
    {
        QRVN_ONLY_UNDER_X();
        if (skip())
            QSKIP(qPrintable(m_sshdError));
        QRVNRemoteHostsWindow &hosts = QRVNRemoteHostsWindow::shared();
        hosts.present(std::nullopt, std::nullopt);
        QWidget *window = hosts.window();
        window->move(920, 20);
        QTRY_VERIFY(window->isVisible());
        QVERIFY(XHarness::focus(*window));
        QVERIFY(clickOn(hosts.newButton));
        QTRY_COMPARE(hosts.statusLabel->text(), QStringLiteral("New host \u2014 fill in and Save."));
        QVERIFY(typeInto(hosts.nameField, QStringLiteral("box")));
        QVERIFY(typeInto(hosts.hostField, kAlias));
        QCOMPARE(hosts.portField->text(), QString());

        AlertAnswerer answerer;
        answerer.answers = {QStringLiteral("Trust This Key")};
        answerer.shotPrefix = QStringLiteral("host-ssh-trust-");
        QVERIFY(clickOn(hosts.checkButton));
        QTRY_COMPARE_WITH_TIMEOUT(answerer.shown.size(), 1, 60000);
        const QString fingerprint =
            HostKeyTrust::fingerprint(m_sshd->hostPublicKey().section(QLatin1Char(' '), 1, 1));
        QCOMPARE(answerer.shown[0].text, QStringLiteral("Trust the key of \u201Cbox\u201D?"));
        QVERIFY2(answerer.shown[0].informativeText.contains(fingerprint), qPrintable(answerer.shown[0].informativeText));
        QTRY_COMPARE_WITH_TIMEOUT(hosts.statusLabel->text(),
                                  QStringLiteral("\u2713 Connected \u2014 Quorvane host mode is running."), 60000);
        QVERIFY(hosts.checkButton->isEnabled());
        settle();
        QVERIFY(XHarness::screenshot(QStringLiteral("host-ssh-alias-checked")));

        // Saved as typed: no port and no user of its own, so ssh's config decides.
        QVERIFY(hosts.editingID);
        const std::optional<RemoteHost> saved = RemoteHostStore::shared().host(*hosts.editingID);
        QVERIFY(saved);
        QCOMPARE(saved->host, kAlias);
        QCOMPARE(saved->port, std::nullopt);
        QCOMPARE(saved->user, QString());
        m_entry = *saved;
    }

    // A host window with a shell running a counting loop: `quorvane host` is killed
    // outright; the tab stays with its last screen, marked offline, the banner says it
    // reconnects, typing is refused with a reason; once the host runs again the tab
    // reattaches to the same shell, whose loop went on counting.
    void shellTabThroughAKilledHost()
    {
        QRVN_ONLY_UNDER_X();
        if (skip() || m_entry.id.isNull())
            QSKIP("no trusted alias entry");
        const QString opened = openHostWindow();
        QVERIFY2(opened.isEmpty(), qPrintable(opened));
        pane()->openTerminalTab();
        QTRY_COMPARE_WITH_TIMEOUT(m_window->sessionManager()->sessions().size(), 1, 30000);
        const QUuid shellID = shell()->id();
        QTRY_VERIFY_WITH_TIMEOUT(link()->attached().contains(shellID), 30000);
        QVERIFY(clickOn(pane()->terminalWidget(shellID)));
        QVERIFY(XHarness::type(QStringLiteral("i=0; while :; do i=$((i+1)); echo tick-$i; sleep 1; done")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY2_WITH_TIMEOUT(lastTick(shell()) >= 3, qPrintable(screen(shell())), 30000);
        m_hasShell = true;
        settle();
        QVERIFY(XHarness::screenshot(QStringLiteral("host-ssh-shell-counting")));

        const qint64 hostPid = m_host->pid();
        QCOMPARE(::kill(pid_t(hostPid), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(link()->client()->state() != HostClient::State::connected, 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(banner().startsWith(QStringLiteral("box offline \u2014 reconnecting.")), qPrintable(banner()), 30000);
        QCOMPARE(pane()->hostBannerButton()->text(), QStringLiteral("Reconnect"));
        QCOMPARE(m_window->sessionManager()->sessions().size(), 1);
        QCOMPARE(shell()->id(), shellID);
        QVERIFY(shell()->remoteLinkIfRemote() && shell()->remoteLinkIfRemote()->isDisconnected());
        const int beforeRestart = lastTick(shell());
        QVERIFY(beforeRestart >= 3);
        // A key pressed in the offline tab is refused, and the tab says why.
        QVERIFY(clickOn(pane()->terminalWidget(shellID)));
        QVERIFY(XHarness::type(QStringLiteral("x")));
        QTRY_VERIFY2_WITH_TIMEOUT(screen(shell()).contains(QStringLiteral("offline \u2014 input not sent")),
                                  qPrintable(screen(shell())), 10000);
        // The tab itself says it is offline.
        QTRY_VERIFY(tabSubtitles().contains(QStringLiteral("Offline")));
        settle();
        QVERIFY(XHarness::screenshot(QStringLiteral("host-ssh-host-killed")));

        // The host is back; the window finds it by itself.
        m_host = std::make_unique<RealHost>(m_farHome);
        QVERIFY2(m_host->start(), qPrintable(m_host->log()));
        QTRY_VERIFY_WITH_TIMEOUT(link()->client()->state() == HostClient::State::connected && link()->synced(), 90000);
        QCOMPARE(link()->client()->hello()->pid, m_host->pid());
        QTRY_COMPARE_WITH_TIMEOUT(m_window->sessionManager()->sessions().size(), 1, 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(shellCountsPast(beforeRestart + 1), qPrintable(screen(shell())), 30000);
        QVERIFY(!shell()->remoteLinkIfRemote()->isDisconnected());
        QTRY_VERIFY(!tabSubtitles().contains(QStringLiteral("Offline")));
        QTRY_VERIFY(!pane()->hostBannerLabel()->isVisible());
        settle();
        QVERIFY(XHarness::screenshot(QStringLiteral("host-ssh-host-back")));
    }

    // Install / Update with the shell tab open: host mode is copied and restarted, the
    // Remote Hosts window shows the steps, and the tab comes back to the same shell.
    void updateWithATabOpen()
    {
        QRVN_ONLY_UNDER_X();
        if (skip() || !m_window || !m_hasShell || !shell())
            QSKIP("no host window with a shell");
        QRVNRemoteHostsWindow &hosts = QRVNRemoteHostsWindow::shared();
        hosts.present(m_entry.id, std::nullopt);
        hosts.window()->move(920, 20);
        QTRY_VERIFY(hosts.window()->isVisible());
        const int before = lastTick(shell());
        const qint64 oldPid = m_host->pid();

        // What "Install / Update Host" runs once confirmed, with this build's own
        // executable as the payload (the test process is not one).
        QFile unitTemplate(QStringLiteral(":/host/host.service.template"));
        QVERIFY(unitTemplate.open(QIODevice::ReadOnly));
        std::optional<HostUpdateState> final;
        bool sawRestart = false;
        QTimer look;
        look.setInterval(50);
        connect(&look, &QTimer::timeout, this, [&] {
            if (!sawRestart && banner().startsWith(QStringLiteral("box: ")) && pane()->hostBannerLabel()->isVisible()) {
                sawRestart = true;
                XHarness::screenshot(QStringLiteral("host-ssh-updating"));
            }
        });
        look.start();
        HostUpdater::shared().update(m_entry,
                                     {QStringLiteral(QRVN_APP_EXECUTABLE), QString::fromUtf8(BuildConstants::version),
                                      BuildIdentity::current().fingerprint()},
                                     QString::fromUtf8(unitTemplate.readAll()), QDir::homePath(),
                                     ProductIdentity::current().bundleId + QStringLiteral(".host"),
                                     [&](const HostUpdateState &state) { final = state; });
        QTRY_VERIFY_WITH_TIMEOUT(final.has_value(), 180000);
        look.stop();
        QVERIFY2(final->kind == HostUpdateState::Kind::succeeded, qPrintable(final->summary() + "\n" + final->logTail));
        QVERIFY(sawRestart);
        QTRY_COMPARE(hosts.statusLabel->text(), QStringLiteral("\u2713 Host updated and running."));
        // The host the test started was stopped by the update; a new one answers. The link
        // to the old one may still read connected when the update reports success, so the
        // wait is for the new host's hello.
        const auto newHostAnswers = [&] {
            HostClient *client = link()->client();
            return client->state() == HostClient::State::connected && link()->synced() && client->hello()
                   && client->hello()->pid != oldPid;
        };
        QTRY_VERIFY_WITH_TIMEOUT(newHostAnswers(), 90000);
        QTRY_COMPARE_WITH_TIMEOUT(m_window->sessionManager()->sessions().size(), 1, 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(shellCountsPast(before + 1), qPrintable(screen(shell())), 30000);
        // The check after the update says what runs there now.
        QVERIFY2(!hosts.resultView->toPlainText().contains(QStringLiteral("not installed")),
                 qPrintable(hosts.resultView->toPlainText()));
        settle();
        QVERIFY(XHarness::screenshot(QStringLiteral("host-ssh-updated")));
    }

    // A remote tmux tab opened from the host window is saved with that window at quit;
    // at the next launch the window comes back with the tab, attached to the same tmux
    // session, and the host's shell is mirrored again.
    void quitAndRelaunchKeepTheTmuxTab()
    {
        QRVN_ONLY_UNDER_X();
        if (skip() || m_entry.id.isNull())
            QSKIP("no trusted alias entry");
        if (m_window) {
            m_window->windowWillClose();
            m_window.reset();
            m_hasShell = false;
        }
        const RemoteProject project{m_entry.id, QStringLiteral("~/proj")};
        QString tmuxSession;
        {
            QRVNAppDelegate app;
            app.replaceLaunchStep(QStringLiteral("exit"), [] {});
            app.openRemoteProject(project);
            QCOMPARE(app.windowControllers().size(), 1);
            QRVNWindowController *controller = app.windowControllers().first();
            controller->window()->resize(900, 620);
            controller->window()->move(10, 10);
            HostProjectLink *hostLink = controller->sessionManager()->hostLink();
            QTRY_VERIFY_WITH_TIMEOUT(hostLink->synced(), 60000);
            // What the "Remote Terminal (tmux)…" dialog hands the pane once confirmed.
            const QUuid id = QUuid::createUuid();
            const RemoteSessionSpec spec = RemoteSessionSpec::make(
                {m_entry, m_farHome + QStringLiteral("/proj"), QStringLiteral("claude"), m_farHome + QStringLiteral("/bin/far-agent")}, id);
            tmuxSession = spec.tmuxSession;
            Session *tab = controller->sessionManager()->createRemoteSession(spec, QStringLiteral("far tmux"), true, false, id);
            QTRY_VERIFY2_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("far-agent ready")), qPrintable(screen(tab)), 60000);
            QVERIFY(clickOn(controller->terminalPane()->terminalWidget(id)));
            QVERIFY(XHarness::type(QStringLiteral("before quit")));
            QVERIFY(XHarness::key(QStringLiteral("Return")));
            QTRY_VERIFY2_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("far-agent got: before quit")), qPrintable(screen(tab)), 30000);
            settle();
            QVERIFY(XHarness::screenshot(QStringLiteral("host-ssh-tmux-before-quit")));

            AlertAnswerer answerer;
            answerer.answers = {QStringLiteral("Quit")};
            answerer.shotPrefix = QStringLiteral("host-ssh-quit-");
            app.requestQuit();
            QVERIFY(app.isTerminating());
            QCOMPARE(RemoteWindowRestore::load(), QStringList{project.identity()});
            const QList<QRVNWindowController *> open = app.windowControllers();
            for (QRVNWindowController *c : open)
                c->window()->close();
            QTRY_VERIFY(app.windowControllers().isEmpty());
        }
        // The tmux session is still there on the far side.
        QProcess has;
        has.setProcessEnvironment(farEnvironment());
        has.start(QStringLiteral("tmux"), {QStringLiteral("has-session"), QStringLiteral("-t"), tmuxSession});
        QVERIFY(has.waitForFinished(30000));
        QCOMPARE(has.exitCode(), 0);

        QRVNAppDelegate relaunched;
        for (const QRVNAppDelegate::LaunchStep &step : relaunched.launchSteps()) {
            if (step.name != QLatin1String("launcher"))
                relaunched.replaceLaunchStep(step.name, [] {});
        }
        relaunched.replaceLaunchStep(QStringLiteral("exit"), [] {});
        relaunched.applicationDidFinishLaunching();
        QTRY_COMPARE_WITH_TIMEOUT(relaunched.windowControllers().size(), 1, 30000);
        QRVNWindowController *controller = relaunched.windowControllers().first();
        QVERIFY(controller->sessionManager()->remoteProject());
        QCOMPARE(controller->sessionManager()->remoteProject()->identity(), project.identity());
        controller->window()->resize(900, 620);
        controller->window()->move(10, 10);
        HostProjectLink *hostLink = controller->sessionManager()->hostLink();
        QTRY_VERIFY_WITH_TIMEOUT(hostLink && hostLink->synced(), 60000);
        Session *tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     for (Session *s : controller->sessionManager()->sessions()) {
                                         if (s->remote() && s->remote()->tmuxSession == tmuxSession)
                                             tab = s;
                                     }
                                     return tab != nullptr;
                                 }()),
                                 30000);
        QCOMPARE(tab->name(), QStringLiteral("far tmux"));
        controller->terminalPane()->switchToSession(controller->sessionManager()->sessions().indexOf(tab));
        QTRY_VERIFY2_WITH_TIMEOUT(screen(tab).contains(QStringLiteral("far-agent got: before quit")), qPrintable(screen(tab)), 60000);
        // The host's shell from before is mirrored in the same window.
        QTRY_COMPARE_WITH_TIMEOUT(controller->sessionManager()->sessions().size(), 2, 30000);
        settle();
        QVERIFY(XHarness::screenshot(QStringLiteral("host-ssh-tmux-relaunched")));
        const QList<QRVNWindowController *> open = relaunched.windowControllers();
        for (QRVNWindowController *c : open)
            c->window()->close();
        QTRY_VERIFY(relaunched.windowControllers().isEmpty());
    }

    // The host's key is not the one trusted any more: the window says the key changed,
    // points to Remote Hosts and stops trying; the check there says the same.
    void changedHostKey()
    {
        QRVN_ONLY_UNDER_X();
        if (skip() || m_entry.id.isNull())
            QSKIP("no trusted alias entry");
        const QString opened = openHostWindow();
        QVERIFY2(opened.isEmpty(), qPrintable(opened));

        // Another key for the same address and port, as after a reinstall of the host.
        const QString keyDir = TestHome::makeDir(QStringLiteral("other-key"));
        QProcess keygen;
        keygen.start(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", keyDir + QStringLiteral("/k")});
        QVERIFY(keygen.waitForFinished(30000));
        QFile pub(keyDir + QStringLiteral("/k.pub"));
        QVERIFY(pub.open(QIODevice::ReadOnly));
        const QStringList words = QString::fromUtf8(pub.readAll()).split(QLatin1Char(' '));
        QFile known(m_sshd->knownHostsPath());
        QVERIFY(known.open(QIODevice::WriteOnly | QIODevice::Truncate));
        known.write(QStringLiteral("[127.0.0.1]:%1 %2 %3\n").arg(m_sshd->port()).arg(words[0], words[1]).toUtf8());
        known.close();
        // The connection drops (its shared ssh master ends); the next ones meet the key.
        LoopbackSshd::endSharedConnection(m_entry);
        QTRY_VERIFY2_WITH_TIMEOUT(banner().contains(QStringLiteral("ssh host key has changed")), qPrintable(banner()), 60000);
        QCOMPARE(banner(), QStringLiteral("box's ssh host key has changed, so ssh refuses to connect. If the host was "
                                          "reinstalled, check its new key and trust it in Remote Hosts."));
        // No retry is scheduled behind the banner: the owner settles the key first.
        QCOMPARE(link()->client()->state(), HostClient::State::offline);
        QCOMPARE(link()->client()->retryDelay(), 0.0);
        QCOMPARE(pane()->hostBannerButton()->text(), QStringLiteral("Remote Hosts…"));
        const auto connections = [this] { return m_sshd->log().count(QStringLiteral("Connection from ")); };
        const int attempts = connections();
        settle();
        QVERIFY(XHarness::screenshot(QStringLiteral("host-ssh-key-changed")));
        QCOMPARE(connections(), attempts);

        // The banner's button opens Remote Hosts on this host, where the check says why.
        QRVNRemoteHostsWindow &hosts = QRVNRemoteHostsWindow::shared();
        hosts.window()->hide();
        QVERIFY(clickOn(pane()->hostBannerButton()));
        QTRY_VERIFY(hosts.window()->isVisible());
        QCOMPARE(hosts.editingID, std::optional<QUuid>(m_entry.id));
        hosts.window()->move(920, 20);
        QVERIFY(XHarness::focus(*hosts.window()));
        QVERIFY(clickOn(hosts.checkButton));
        QTRY_VERIFY_WITH_TIMEOUT(hosts.checkButton->isEnabled() && hosts.statusLabel->text().startsWith(QStringLiteral("\u2717")), 60000);
        settle();
        QVERIFY(XHarness::screenshot(QStringLiteral("host-ssh-key-changed-check")));
        // ssh's own words, then what to do about a changed key, not the login-key advice.
        const QString result = hosts.resultView->toPlainText();
        QVERIFY2(result.contains(QStringLiteral("REMOTE HOST IDENTIFICATION HAS CHANGED")), qPrintable(result));
        QVERIFY2(result.contains(QStringLiteral("The host's ssh key is not the one this computer trusted before")),
                 qPrintable(result));
        QVERIFY2(!result.contains(QStringLiteral("BatchMode")), qPrintable(result));
        hosts.resultView->moveCursor(QTextCursor::End);
        settle();
        QVERIFY(XHarness::screenshot(QStringLiteral("host-ssh-key-changed-advice")));
        hosts.window()->hide();
        m_sshd->trustServerKey();
    }
};

QRVN_TEST(HostSshXTest)
} // namespace TestFile_HostSshXTest

#include "HostSshXTest.moc"
