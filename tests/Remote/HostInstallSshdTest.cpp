/*
 * Drives the updater from end to end against an sshd on this machine, with a temporary folder
 * acting as the far home, so results can be checked directly in the file system. Setup builds that
 * home, a fake systemctl and the server, and stores the host entry; when sshd or rsync is not
 * available it keeps the reason and the tests skip. Most tests go through one helper that runs an
 * update and waits for its end state. They share the far home and run in declaration order, so a
 * later update finds the build an earlier one installed.
 */
#include "LoopbackSshd.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "BuildIdentity.h"
#include "Platform/WakeMonitor.h"
#include "ProcessRunner.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostInstallPlan.h"
#include "Remote/HostUpdater.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostStore.h"

#include <QDBusConnection>
#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_HostInstallSshdTest {
// Installing and updating host mode over a real sshd on loopback with the real rsync,
// into a far data folder whose name has a space and an apostrophe: a host started
// detached answers with this build, a later update keeps the replaced build, an old
// windowed copy is reported, a build the loader refuses never becomes current, and the
// service branch runs through a recording systemctl on the far PATH.
class HostInstallSshdTest : public QObject
{
    Q_OBJECT

    QString m_farHome;
    std::unique_ptr<LoopbackSshd> m_sshd;
    // Empty means the setup went through. Any other text is the reason with which each test skips
    // itself, so a machine without sshd or rsync does not count as a failure.
    QString m_sshdError;
    RemoteHost m_entry;
    std::unique_ptr<WakeMonitor> m_wake;
    // A member and not a local, so cleanupTestCase can still end it when a check returns early
    // from the test that started it.
    QProcess m_window;

    // This is what the entry's "~/Q host's data/" expands to on the far side; the two must be
    // changed together.
    QString app() const { return m_farHome + QStringLiteral("/Q host's data"); }
    // The file name is the bundle id given to the updater plus ".host.service", inside the
    // XDG_CONFIG_HOME of the far environment.
    QString unitPath() const { return m_farHome + QStringLiteral("/.config/systemd/user/com.example.q.host.service"); }

    // Starts empty instead of from this process's variables, so the far side sees none of the
    // user's own session. The sshd and the direct host-stop call both use it, so they agree on
    // where the host keeps its files.
    QProcessEnvironment farEnvironment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), m_farHome);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_farHome + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_farHome + QStringLiteral("/run"));
        // The far bin folder comes first, so the recording systemctl is found before the machine's
        // own.
        env.insert(QStringLiteral("PATH"), m_farHome + QStringLiteral("/bin:/usr/bin:/bin"));
        // The test creates no socket at this path, so programs on the far side do not reach the
        // machine's system bus.
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + m_farHome + QStringLiteral("/no-system-bus"));
        return env;
    }

    // Runs the installed program directly, not over ssh. The existence check follows the link, so
    // it also returns when current points at a folder that is gone.
    void stopFarHost()
    {
        const QString exe = app() + QStringLiteral("/current/quorvane");
        if (!QFileInfo::exists(exe))
            return;
        QProcess stop;
        stop.setProcessEnvironment(farEnvironment());
        stop.start(exe, {QStringLiteral("host-stop")});
        stop.waitForFinished(20000);
    }

    // Gives the version folder behind the link, or an empty string while there is no link.
    QString currentTarget() const { return QFile::symLinkTarget(app() + QStringLiteral("/current")); }

    // Runs one complete update of the shared entry and returns the state it ends with. The
    // fingerprint handed over is this build's own whatever the payload is, so a different payload
    // is not announced by its fingerprint.
    HostUpdateState install(const QString &version, const QString &payload = QStringLiteral(QRVN_APP_EXECUTABLE),
                            HostClientPool *pool = nullptr)
    {
        HostUpdater updater(std::make_shared<ProcessHostCommandRunner>(), {}, 12,
                            [] { return BuildIdentity::current().fingerprint(); });
        // The updater calls this with the host's id; without a pool there is no link to wake and
        // the call does nothing.
        updater.reconnect = [pool](const QUuid &id) {
            if (pool)
                pool->reconnect(id);
        };
        QFile unitTemplate(QStringLiteral(":/host/host.service.template"));
        unitTemplate.open(QIODevice::ReadOnly);
        std::optional<HostUpdateState> final;
        updater.update(m_entry, {payload, version, BuildIdentity::current().fingerprint()},
                       QString::fromUtf8(unitTemplate.readAll()), TestHome::path(), QStringLiteral("com.example.q"),
                       [&](const HostUpdateState &state) { final = state; });
        // The wait keeps the event loop running, which lets the updater's processes report back.
        // It ends with the first state delivered, or after two minutes.
        QTest::qWaitFor([&] { return final.has_value(); }, 120000);
        // A time-out becomes an ordinary failed state, so the caller's check prints "no final
        // state" instead of reading an empty optional.
        return final.value_or(HostUpdateState::failed(QStringLiteral("test"), QStringLiteral("no final state"), {}));
    }

    static QString describe(const HostUpdateState &state)
    {
        return state.summary() + QStringLiteral("\n") + state.logTail;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // No connection was opened under this name, so the monitor gets a disconnected bus and no
        // real sleep or wake signal can disturb the pool.
        m_wake = std::make_unique<WakeMonitor>(QDBusConnection(QStringLiteral("no-bus")));
        m_farHome = TestHome::makeDir(QStringLiteral("far-home"));
        QDir().mkpath(m_farHome + QStringLiteral("/run"));
        ::chmod(QFile::encodeName(m_farHome + QStringLiteral("/run")).constData(), 0700);
        // The far PATH's systemctl records what it is asked; it answers as a user manager
        // only while the marker file exists, and then runs the unit's ExecStart itself.
        QDir().mkpath(m_farHome + QStringLiteral("/bin"));
        QFile systemctl(m_farHome + QStringLiteral("/bin/systemctl"));
        QVERIFY(systemctl.open(QIODevice::WriteOnly));
        // Each call is logged before the marker is tested, so refused calls are recorded too.
        // Enable succeeds only if the unit file is already there. Restart reads the program from
        // the QRVN_HOST_EXE line and the log from the StandardError line, so a unit without a
        // usable program path fails. The host starts in its own session with all three streams
        // redirected, so it does not hold the ssh call open.
        systemctl.write(R"sh(#!/bin/sh
echo "$*" >> "$HOME/systemctl.log"
[ -f "$HOME/user-manager" ] || { echo "Failed to connect to bus: No medium found" >&2; exit 1; }
unit="$HOME/.config/systemd/user/$3"
case "$1 $2" in
  "--user show-environment"|"--user daemon-reload") exit 0 ;;
  "--user enable") [ -f "$unit" ] ;;
  "--user restart")
    exe=$(sed -n 's/^Environment="QRVN_HOST_EXE=\(.*\)"$/\1/p' "$unit")
    log=$(sed -n 's/^StandardError=append://p' "$unit")
    [ -x "$exe" ] || { echo "no executable in $unit" >&2; exit 1; }
    setsid nohup "$exe" host --wait-for-lock >>"$log" 2>&1 </dev/null &
    exit 0 ;;
  *) exit 1 ;;
esac
)sh");
        // Closing writes out the buffered script, and Linux refuses to run a file that is still
        // open for writing.
        systemctl.close();
        // Without the execute bit a PATH search would pass this file over and could reach the real
        // systemctl.
        systemctl.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        m_sshd = std::make_unique<LoopbackSshd>(TestHome::makeDir(QStringLiteral("sshd")));
        QMap<QString, QString> env;
        const QProcessEnvironment far = farEnvironment();
        for (const QString &key : far.keys())
            env.insert(key, far.value(key));
        // An error is kept and the slot returns without failing; the members set further down then
        // stay unset, which is why the tests look at the error first.
        m_sshdError = m_sshd->start(env, true);
        if (!m_sshdError.isEmpty())
            return;
        if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty()) {
            m_sshdError = QStringLiteral("rsync is not installed (scripts/install-deps.sh installs it)");
            return;
        }
        // This setting is shared by the whole process, so cleanupTestCase has to take it back for
        // the tests that run later.
        RemoteCommand::setSshProgramForTesting(m_sshd->sshWrapper());
        QVERIFY(m_sshd->trustServerKey());
        m_entry = m_sshd->entry();
        m_entry.hostAppPath = QStringLiteral("~/Q host's data/");
        // The pool is later given just the entry's id, so the entry has to be in the shared store
        // by then.
        RemoteHostStore::shared().upsert(m_entry);
    }

    void cleanupTestCase()
    {
        if (m_window.state() != QProcess::NotRunning) {
            m_window.kill();
            m_window.waitForFinished(5000);
        }
        // The host was started detached and would outlive the test. It is stopped while its folder
        // and program still exist.
        stopFarHost();
        // The entry is filled in only after a setup without error, so otherwise there is no
        // connection to end. This runs before the ssh program is reset and the server is
        // destroyed.
        if (m_sshdError.isEmpty())
            LoopbackSshd::endSharedConnection(m_entry);
        RemoteCommand::setSshProgramForTesting(QString());
        m_sshd.reset();
    }

    void installsDetachedAndAWaitingLinkReconnects()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        // A link to the host waits while nothing is installed there.
        HostClientPool pool(&HostClientPool::makeTransport, QList<double>{30}, 0, 10, m_wake.get(), 3000);
        HostClient *client = pool.acquire(m_entry.id);
        // The first attempt has to finish before the next check: "not connected" is also true
        // while still connecting and would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(client->state() != HostClient::State::connecting, 30000);
        QVERIFY(client->state() != HostClient::State::connected);

        const HostUpdateState state = install(QStringLiteral("1.0.0"), QStringLiteral(QRVN_APP_EXECUTABLE), &pool);
        QVERIFY2(state.kind == HostUpdateState::Kind::succeeded, qPrintable(describe(state)));
        QCOMPARE(state.fingerprint, BuildIdentity::current().fingerprint());
        QVERIFY(state.staleAppPIDs.isEmpty());
        // The link must lead to a folder named after the version. The fingerprint part is left
        // open, since it changes with each build.
        QVERIFY2(currentTarget().startsWith(app() + QStringLiteral("/versions/1.0.0")), qPrintable(currentTarget()));
        QVERIFY(QFileInfo(app() + QStringLiteral("/current/quorvane")).isExecutable());
        // Without a user manager the host was started detached, and the service file is
        // written all the same for when one appears.
        QVERIFY(QFile::exists(unitPath()));
        // With the marker absent the fake systemctl refuses every call, so the running host cannot
        // have come from the service branch.
        QVERIFY(!QFile::exists(m_farHome + QStringLiteral("/user-manager")));
        // The pool was told at once, without waiting for its back-off.
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), HostClient::State::connected, 20000);
        QCOMPARE(client->hello()->fingerprint, BuildIdentity::current().fingerprint());
        pool.release(m_entry.id);
    }

    void updateKeepsTheReplacedBuildAndReportsAStaleWindow()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        // This is the version folder itself and not the path of the link, so it still names the
        // replaced build after the link has moved. It is empty unless the first install succeeded,
        // hence the check.
        const QString before = currentTarget();
        QVERIFY(!before.isEmpty());
        // A windowed copy (no command word) still running an older build there.
        const QString oldDir = app() + QStringLiteral("/versions/0.9.0");
        QDir().mkpath(oldDir);
        // Started without arguments, cat waits for input and so stays alive as a windowed copy
        // would.
        QVERIFY(QFile::copy(QStringLiteral("/bin/cat"), oldDir + QStringLiteral("/quorvane")));
        m_window.start(oldDir + QStringLiteral("/quorvane"), QStringList());
        QVERIFY(m_window.waitForStarted());

        const HostUpdateState state = install(QStringLiteral("1.1.0"));
        QVERIFY2(state.kind == HostUpdateState::Kind::succeeded, qPrintable(describe(state)));
        // The whole list is compared, so a running host reported as a window would fail here as
        // well.
        QCOMPARE(state.staleAppPIDs, QList<qint64>{m_window.processId()});
        QVERIFY(currentTarget() != before);
        // The dash after the version is where the fingerprint begins, so the match covers the
        // complete version number.
        QVERIFY(currentTarget().contains(QLatin1String("/versions/1.1.0-")));
        // The replaced build stays for a rollback.
        QVERIFY(QFileInfo(before + QStringLiteral("/quorvane")).isExecutable());
        m_window.kill();
        m_window.waitForFinished(5000);
    }

    void aBuildTheLoaderRefusesNeverBecomesCurrent()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        const QString stub = TestHome::makeDir(QStringLiteral("stub")) + QStringLiteral("/quorvane");
        QFile file(stub);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The stub acts like a program whose libraries are missing: the loader's message on
        // standard error and exit code 127. It copies without trouble and fails only when it is
        // run.
        file.write("#!/bin/sh\necho \"quorvane: error while loading shared libraries: libQt6Core.so.6: cannot open "
                   "shared object file: No such file or directory\" >&2\nexit 127\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString before = currentTarget();

        const HostUpdateState state = install(QStringLiteral("2.0.0"), stub);
        QCOMPARE(state.kind, HostUpdateState::Kind::failed);
        // The failure has to come from the step that runs the new copy. Its message is the stub's
        // error line without the final line break.
        QCOMPARE(state.step, QStringLiteral("Checking the copy"));
        QCOMPARE(state.message, QStringLiteral("quorvane: error while loading shared libraries: libQt6Core.so.6: "
                                               "cannot open shared object file: No such file or directory"));
        // The link still leads to the earlier build, so a refused update leaves the host with a
        // program that works.
        QCOMPARE(currentTarget(), before);
        // The copy landed where it was asked to, under the folder's own name.
        QVERIFY(QDir(app() + QStringLiteral("/versions")).entryList().filter(QStringLiteral("2.0.0-")).size() == 1);
    }

    void installsAsAUserService()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        // The empty marker file turns the fake systemctl into a user manager for this one install.
        QFile marker(m_farHome + QStringLiteral("/user-manager"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        // The script appends, so calls from the earlier installs would otherwise spoil the exact
        // comparison below.
        QFile::remove(m_farHome + QStringLiteral("/systemctl.log"));

        const HostUpdateState state = install(QStringLiteral("1.2.0"));
        // Removed before the first check, since a failing check returns at once and would leave
        // the user manager switched on.
        QFile::remove(marker.fileName());
        QVERIFY2(state.kind == HostUpdateState::Kind::succeeded, qPrintable(describe(state)));
        QFile log(m_farHome + QStringLiteral("/systemctl.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The order matters: the probe decides on the service branch, the reload makes systemd
        // read the new unit, and enable and restart then work on that text.
        QCOMPARE(QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts),
                 QStringList({"--user show-environment", "--user daemon-reload", "--user enable com.example.q.host.service",
                              "--user restart com.example.q.host.service"}));
        QFile unit(unitPath());
        QVERIFY(unit.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(unit.readAll());
        // The path with its space and apostrophe stands inside a quoted Environment assignment.
        // ExecStart then names it as ${QRVN_HOST_EXE}, which systemd passes on as one argument
        // without splitting it at the space.
        QVERIFY2(text.contains("Environment=\"QRVN_HOST_EXE=" + app() + "/current/quorvane\"\n"), qPrintable(text));
        QVERIFY(text.contains(QLatin1String("ExecStart=/usr/bin/env ${QRVN_HOST_EXE} host\n")));
        QVERIFY(text.contains(QLatin1String("Restart=always\n")));
        QVERIFY(text.contains(QLatin1String("RestartSec=2\n")));
        // No half-finished unit may stay behind under the hidden .new name.
        QVERIFY(!QFileInfo::exists(m_farHome + QStringLiteral("/.config/systemd/user/.com.example.q.host.service.new")));
    }

    // A host saved by its IPv6 address gets the copy like any other: ssh takes the bare
    // address, and the copy reaches the same host.
    void copiesToAnIpv6Address()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        if (!m_sshd->listensOnIpv6())
            QSKIP("this machine has no IPv6 loopback address");
        QFile known(m_sshd->knownHostsPath());
        QVERIFY(known.open(QIODevice::Append));
        // For a port other than 22, ssh looks a host up as [address]:port, so the server's key
        // needs a second line for ::1. Appending keeps the lines already there, and the close
        // below writes this one out before ssh reads the file.
        known.write(QStringLiteral("[::1]:%1 %2\n").arg(m_sshd->port()).arg(m_sshd->hostPublicKey()).toUtf8());
        known.close();
        // Keeps the user, port and key of the shared entry but has its own id and folder, so the
        // builds of the other tests stay untouched.
        RemoteHost six = m_entry;
        six.id = QUuid::createUuid();
        six.host = QStringLiteral("::1");
        six.hostAppPath = QStringLiteral("~/six's copy");

        const HostInstallPlan::Command ask = HostInstallPlan::environmentCommand(six, TestHome::path());
        // The exit code is not checked here; a failed call shows up as output that cannot be
        // parsed, and the check then prints what ssh wrote to standard error.
        const ProcessRunner::Result asked =
            ProcessRunner::runAndWait(ask.executable, ask.arguments, std::nullopt, std::nullopt, ask.timeout);
        const std::optional<HostInstallPlan::Environment> environment = HostInstallPlan::parseEnvironment(asked.stdOut);
        QVERIFY2(environment, qPrintable(asked.stdErr));
        // The plan is put together by hand from the host's own answer, without the updater, so
        // that single commands can be run and checked.
        const HostInstallPlan plan{six,
                                   *environment,
                                   {QStringLiteral(QRVN_APP_EXECUTABLE), QStringLiteral("6.0.0"), QStringLiteral("six@1")},
                                   QString(),
                                   QStringLiteral("com.example.q"),
                                   TestHome::path()};
        // The first step has to come before the copy, as in the plan's own order. The steps after
        // the copy are left out.
        for (const HostInstallPlan::Command &command : {plan.steps().at(0).command, plan.copyCommand()}) {
            const ProcessRunner::Result result = ProcessRunner::runAndWait(command.executable, command.arguments,
                                                                           std::nullopt, std::nullopt, command.timeout);
            QVERIFY2(result.exitCode == 0, qPrintable(command.arguments.join(' ') + "\n" + result.stdErr));
        }
        // The start of the path is the home the host reported, with "~/six's copy" expanded
        // against it; the fingerprint six@1 follows after the dash.
        QVERIFY(plan.newExecutable().startsWith(m_farHome + QStringLiteral("/six's copy/versions/6.0.0-")));
        // The far home is a local folder, so the file can be looked at directly to see that it
        // arrived at the planned path and kept its execute bit.
        QVERIFY(QFileInfo(plan.newExecutable()).isExecutable());
        // cleanupTestCase ends the connection of the shared entry only, so this one is ended here.
        LoopbackSshd::endSharedConnection(six);
    }
};

QRVN_TEST(HostInstallSshdTest)
} // namespace TestFile_HostInstallSshdTest

#include "HostInstallSshdTest.moc"
