/*
 * Runs the host check from end to end against a real sshd on loopback, with a temporary home
 * folder playing the far machine. The .profile in that home decides which tools a login shell
 * finds, so the tests change the far machine by rewriting it or by linking programs into its
 * folders. Checks, key scans and trust all report through callbacks, which the tests wait for
 * while the event loop runs. The order matters: the first test starts from an empty trust list and
 * leaves the server's key trusted, and later checks build on that. Checks may share one ssh
 * connection, so a test that depends on a fresh login ends it first. Without a working sshd the
 * tests that need one are skipped.
 */
#include "FakeTool.h"
#include "LoopbackSshd.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "ProductIdentity.h"
#include "Remote/HostKeyTrust.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostProbe.h"
#include "Remote/RemoteHostReportCache.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace TestFile_RemoteHostProbeSshdTest {
namespace {
// The far machine: its own HOME (which sshd gives every session), a runtime folder, and a
// login profile that sets the PATH the check looks in, as an owner's profile would.
struct FarMachine
{
    QString home = TestHome::makeDir(QStringLiteral("far-home"));
    QString runtime() const { return home + QStringLiteral("/run"); }
    QString bin() const { return home + QStringLiteral("/bin"); }
    QString tmuxBin() const { return home + QStringLiteral("/tmux-bin"); }
    QString appDir() const
    {
        // remoteAppPath() starts with "~", which only a shell would expand. mid(1) drops that one
        // character, so "~/x" becomes the far home followed by "/x".
        return home + ProductIdentity::current().remoteAppPath().mid(1); // "~/..." under this home
    }
    // A running host creates its socket here, under the runtime folder that the sshd sessions are
    // given as well; hostMode waits for this file.
    QString socketPath() const { return runtime() + QStringLiteral("/quorvane/host.sock"); }

    // Rewrites the whole profile, so the last call decides what the next login shell sees. PATH is
    // replaced, not extended: tools of this machine stay invisible unless they are linked into one
    // of the two folders. With tmux the line reads PATH='<home>/bin':'<home>/tmux-bin', without it
    // PATH='<home>/bin'.
    void setPath(bool withTmux) const
    {
        QFile profile(home + QStringLiteral("/.profile"));
        if (profile.open(QIODevice::WriteOnly | QIODevice::Truncate))
            profile.write("PATH='" + bin().toUtf8() + (withTmux ? "':'" + tmuxBin().toUtf8() : QByteArray())
                          + "'; export PATH\n");
    }
};

// QFile::link does not overwrite, so an existing entry is removed first. The order of the
// arguments is target, then the place of the link.
void link(const QString &target, const QString &path)
{
    QFile::remove(path);
    QFile::link(target, path);
}
}

// The host check over a real sshd on loopback: a host whose key is not trusted yet, the
// owner trusting it, a key the host refuses, the far PATH's tools and tmux, and host mode
// not installed, installed but down, and running as a real `quorvane host`.
class RemoteHostProbeSshdTest : public QObject
{
    Q_OBJECT

    FarMachine m_far;
    std::unique_ptr<LoopbackSshd> m_sshd;
    // Empty means that sshd is running; otherwise it holds the reason, which the tests show when
    // they skip.
    QString m_sshdError;
    // The entry most tests check. Its shared connection can outlast a single test.
    RemoteHost m_entry;

    // Turns the callback into a plain return value by running the event loop until the outcome
    // arrives. Waiting 40 s leaves the check 10 s beyond its own limit, so a check that times out
    // by itself still delivers its failure text; nullopt means that it never answered at all.
    std::optional<RemoteHostProbe::Outcome> check(const RemoteHost &entry)
    {
        std::optional<RemoteHostProbe::Outcome> outcome;
        RemoteHostProbe::run(entry, 30, nullptr, [&](const RemoteHostProbe::Outcome &o) { outcome = o; });
        // The check's own limit is 30 s; a missing outcome after that is the failure.
        if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 40000))
            return std::nullopt;
        return outcome;
    }

    // The shared connection a check left open ends, so the next check logs in afresh.
    void endSharedConnection() { LoopbackSshd::endSharedConnection(m_entry); }

private Q_SLOTS:
    void initTestCase()
    {
        // mkpath leaves the mode to the umask, while a runtime folder must be open to its owner
        // alone, so the mode is set right after.
        QDir().mkpath(m_far.runtime());
        ::chmod(QFile::encodeName(m_far.runtime()).constData(), 0700);
        QDir().mkpath(m_far.bin());
        QDir().mkpath(m_far.tmuxBin());
        // The profile replaces PATH, so system tools wanted on the far side have to be linked in
        // one by one.
        for (const char *tool : {"uname", "head"})
            link(QStandardPaths::findExecutable(QLatin1String(tool)), m_far.bin() + '/' + QLatin1String(tool));
        // tmux gets a folder of its own so that setPath can take it away without touching the
        // other tools. Where it is not installed no link is made, and the row that needs it is
        // skipped.
        if (const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux")); !tmux.isEmpty())
            link(tmux, m_far.tmuxBin() + QStringLiteral("/tmux"));
        // The second line is there to show that only the first line of a tool's answer becomes its
        // version.
        FakeTool::write(m_far.bin() + QStringLiteral("/grok"), "echo 'grok 0.3.1'\necho second line\n");
        // The real agent CLIs, which run on node from the same PATH.
        const QString agents = qEnvironmentVariable("QRVN_TEST_AGENTS_BIN");
        // Without this variable the agent CLIs are not linked, and toolsOnTheFarPath leaves out
        // its checks on them.
        if (!agents.isEmpty()) {
            for (const char *tool : {"claude", "codex"})
                link(agents + '/' + QLatin1String(tool), m_far.bin() + '/' + QLatin1String(tool));
            link(QStandardPaths::findExecutable(QStringLiteral("node")), m_far.bin() + QStringLiteral("/node"));
        }
        m_far.setPath(true);

        m_sshd = std::make_unique<LoopbackSshd>(TestHome::makeDir(QStringLiteral("sshd")));
        m_sshdError = m_sshd->start({{"HOME", m_far.home}, {"XDG_RUNTIME_DIR", m_far.runtime()}});
        // From here on the application's ssh lines run through this server's wrapper instead of
        // the owner's ssh.
        RemoteCommand::setSshProgramForTesting(m_sshd->sshWrapper());
        m_entry = m_sshd->entry();
    }

    void cleanupTestCase()
    {
        // The connection is ended while the wrapper and the server still exist, so this comes
        // before both are taken away.
        if (m_sshdError.isEmpty())
            endSharedConnection();
        RemoteCommand::setSshProgramForTesting(QString());
        m_sshd.reset();
    }

    // Strict checking refuses a host not met yet; the key the scan shows is the server's,
    // and once trusted the same check goes through.
    void unknownKeyThenTrusted()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        // With no known key the strict check must refuse. The tests further down use the same
        // entry, so the trust restored at the end of this one matters to them too.
        QFile::remove(m_sshd->knownHostsPath());
        const std::optional<RemoteHostProbe::Outcome> refused = check(m_entry);
        // An outcome that is not ok differs from no outcome: the check has to answer, and its
        // answer has to be a failure.
        QVERIFY(refused && !refused->ok());
        QVERIFY2(HostKeyTrust::isUnknownHostKey(refused->failure), qPrintable(refused->failure));
        // A failed check leaves nothing in the report cache; the successful one below is found
        // there.
        QVERIFY(!RemoteHostReportCache::shared().report(m_entry.id));

        std::optional<HostKeyTrust::Scan> scan;
        HostKeyTrust::scan(m_entry, nullptr, [&](const HostKeyTrust::Scan &s) { scan = s; });
        QTRY_VERIFY_WITH_TIMEOUT(scan.has_value(), 30000);
        QVERIFY2(!scan->keys.isEmpty(), qPrintable(scan->error));
        const QString serverKey = m_sshd->hostPublicKey();
        // A public key line is "type key comment", split at blanks: for "ssh-ed25519 AAAA" section
        // 0 is the type and section 1 the key. The expected values come from the server's own key,
        // so the scan is compared with something it did not produce.
        QCOMPARE(scan->keys.first().type, serverKey.section(' ', 0, 0));
        QCOMPARE(scan->keys.first().fingerprint, HostKeyTrust::fingerprint(serverKey.section(' ', 1, 1)));

        // The outer optional tells whether trust() has answered; an empty string inside it means
        // success, any other text is the error.
        std::optional<QString> trustError;
        HostKeyTrust::trust(m_entry, scan->keys, nullptr, [&](const QString &e) { trustError = e; });
        QTRY_VERIFY_WITH_TIMEOUT(trustError.has_value(), 30000);
        QCOMPARE(*trustError, QString());
        QFile known(m_sshd->knownHostsPath());
        QVERIFY(known.open(QIODevice::ReadOnly));
        // Only the key itself is looked for in the file, not the address or type in front of it.
        QVERIFY(known.readAll().contains(serverKey.section(' ', 1, 1).toUtf8()));

        const std::optional<RemoteHostProbe::Outcome> checked = check(m_entry);
        QVERIFY(checked);
        QVERIFY2(checked->ok(), qPrintable(checked->failure));
        QCOMPARE(checked->report->home, std::optional<QString>(m_far.home));
        QCOMPARE(checked->report->os, std::optional<QString>(QStringLiteral("Linux")));
        QCOMPARE(RemoteHostReportCache::shared().report(m_entry.id), checked->report);
        // The distribution's version where /etc/os-release has one.
        QProcess versionID;
        versionID.start(QStringLiteral("/bin/sh"), {"-c", ". /etc/os-release; printf %s \"$VERSION_ID\""});
        versionID.waitForFinished(10000);
        // A distribution may have no VERSION_ID, as rolling releases do. The output is then empty
        // and the version is not compared.
        const QString expected = QString::fromUtf8(versionID.readAllStandardOutput());
        if (!expected.isEmpty())
            QCOMPARE(checked->report->osVersion, std::optional<QString>(expected));
    }

    // An entry naming an alias of the owner's ssh configuration, Port and User left
    // empty: ssh's own Port is used, the key is read from where the alias leads, and
    // once trusted the check goes through.
    void aliasOnItsOwnPort()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        // On port 22 this test could not tell the Port of the ssh configuration from ssh's
        // default.
        QVERIFY(m_sshd->port() != 22);
        const RemoteHost alias = m_sshd->aliasEntry(QStringLiteral("qrvn-loopback-box"));
        // No port in the entry and no "-p" on the line leave the choice to the owner's
        // configuration. A "-p" would win over the Port set there.
        QCOMPARE(alias.port, std::nullopt);
        QVERIFY(!alias.sshConnectionOptions(QDir::homePath()).contains(QStringLiteral("-p")));
        // A connection the earlier checks shared would carry this one past the key check.
        endSharedConnection();
        // The trusted key is removed on the next line, and later tests need it. The guard puts it
        // back however this test ends, also after a failed check halfway.
        const auto retrust = qScopeGuard([this] { m_sshd->trustServerKey(); });
        QFile::remove(m_sshd->knownHostsPath());
        const std::optional<RemoteHostProbe::Outcome> refused = check(alias);
        QVERIFY(refused && !refused->ok());
        QVERIFY2(HostKeyTrust::isUnknownHostKey(refused->failure), qPrintable(refused->failure));

        std::optional<HostKeyTrust::Scan> scan;
        HostKeyTrust::scan(alias, nullptr, [&](const HostKeyTrust::Scan &s) { scan = s; });
        QTRY_VERIFY_WITH_TIMEOUT(scan.has_value(), 30000);
        QVERIFY2(!scan->keys.isEmpty(), qPrintable(scan->error));
        QCOMPARE(scan->keys.first().fingerprint, HostKeyTrust::fingerprint(m_sshd->hostPublicKey().section(' ', 1, 1)));
        // known_hosts writes a host on a port other than 22 as "[address]:port". The line must
        // carry the address and port the alias leads to, because ssh looks the key up under these
        // and not under the alias.
        QVERIFY2(scan->keys.first().line.startsWith(QStringLiteral("[127.0.0.1]:%1 ").arg(m_sshd->port())),
                 qPrintable(scan->keys.first().line));
        std::optional<QString> trustError;
        HostKeyTrust::trust(alias, scan->keys, nullptr, [&](const QString &e) { trustError = e; });
        QTRY_VERIFY_WITH_TIMEOUT(trustError.has_value(), 30000);
        QCOMPARE(*trustError, QString());

        const std::optional<RemoteHostProbe::Outcome> checked = check(alias);
        QVERIFY(checked);
        QVERIFY2(checked->ok(), qPrintable(checked->failure));
        QCOMPARE(checked->report->home, std::optional<QString>(m_far.home));
        // The alias and m_entry lead to the same server, so a connection left open here could
        // carry a later check past its login.
        LoopbackSshd::endSharedConnection(alias);
    }

    // What ssh -G resolves for an entry; what it does not name comes from the entry.
    void addressFromConfig_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("host");
        QTest::addColumn<qint64>("port");
        QTest::addColumn<QString>("alias");
        // "hostkeyalias none" means that no alias is set, so the expected alias is empty.
        QTest::newRow("alias resolved") << "user me\nhostname 10.0.0.7\nport 2222\nhostkeyalias none\n"
                                        << "10.0.0.7" << qint64(2222) << "";
        QTest::newRow("key alias") << "hostname h\nport 22\nhostkeyalias box-key\n" << "h" << qint64(22) << "box-key";
        // With no output the host comes from the entry, "box", and the port falls back to 22, as
        // the entry names none.
        QTest::newRow("nothing printed") << "" << "box" << qint64(22) << "";
        // Ports end at 65535, so 70000 is dropped and 22 takes its place, while the host name from
        // the same output is still used.
        QTest::newRow("port out of range") << "hostname h\nport 70000\n" << "h" << qint64(22) << "";
    }
    void addressFromConfig()
    {
        QFETCH(QString, output);
        QFETCH(QString, host);
        QFETCH(qint64, port);
        QFETCH(QString, alias);
        RemoteHost entry;
        entry.host = QStringLiteral("box");
        const HostKeyTrust::Address address = HostKeyTrust::addressFromConfig(output, entry);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(address, (HostKeyTrust::Address{host, port, alias}));
        // With a key alias ssh looks the key up under that name, so the first field of the line is
        // replaced: "[h]:2 ssh-ed25519 AAAA" becomes "box-key ssh-ed25519 AAAA". Without one the
        // line stays as it is.
        QCOMPARE(HostKeyTrust::knownHostsLine(QStringLiteral("[h]:2 ssh-ed25519 AAAA"), address),
                 alias.isEmpty() ? QStringLiteral("[h]:2 ssh-ed25519 AAAA") : alias + QStringLiteral(" ssh-ed25519 AAAA"));
    }

    // A key the host does not let in: ssh's own line reaches the owner.
    void refusedKeyShowsSshLine()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        // An open connection would carry the check without a new login, and the stranger's key
        // would never be offered.
        endSharedConnection();
        const RemoteHost stranger = m_sshd->strangerEntry();
        // Makes sure that the refusal comes from the server and not from a missing key file on
        // this side.
        QVERIFY(QFile::exists(stranger.identityFile));
        const std::optional<RemoteHostProbe::Outcome> outcome = check(stranger);
        QVERIFY(outcome && !outcome->ok());
        // The parenthesis is left open because ssh lists the methods the server accepts, and
        // others may follow publickey.
        QVERIFY2(outcome->failure.contains(QLatin1String("Permission denied (publickey")), qPrintable(outcome->failure));
        // ssh ends its own messages with a carriage return and a line feed; the carriage return
        // must not reach the text shown to the owner.
        QVERIFY(!outcome->failure.contains(QLatin1Char('\r')));
    }

    void toolsOnTheFarPath_data()
    {
        QTest::addColumn<bool>("withTmux");
        QTest::newRow("tmux present") << true;
        QTest::newRow("tmux missing") << false;
    }
    void toolsOnTheFarPath()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        QFETCH(bool, withTmux);
        if (withTmux && !QFile::exists(m_far.tmuxBin() + QStringLiteral("/tmux")))
            QSKIP("tmux is not installed");
        // The new PATH counts from the next check on, as its login shell reads the profile again.
        // An open connection can stay, because it does not keep the old PATH.
        m_far.setPath(withTmux);
        const std::optional<RemoteHostProbe::Outcome> outcome = check(m_entry);
        // Put back before the first assertion, since a failing one returns and would leave the
        // later tests without tmux.
        m_far.setPath(true);
        QVERIFY(outcome);
        QVERIFY2(outcome->ok(), qPrintable(outcome->failure));
        const RemoteHostReport &report = *outcome->report;
        // The whole entry is compared: the path proves that the far PATH was searched, and the
        // version is the first of the two lines the fake grok prints.
        QCOMPARE(report.tool(QStringLiteral("grok")),
                 std::optional(RemoteHostReport::Tool{"grok", m_far.bin() + "/grok", QStringLiteral("grok 0.3.1")}));
        const std::optional<RemoteHostReport::Tool> tmux = report.tool(QStringLiteral("tmux"));
        // The report has an entry for tmux in both rows; a missing tool shows as an entry without
        // a path.
        QCOMPARE(tmux->path.has_value(), withTmux);
        if (withTmux)
            QVERIFY2(tmux->version.value_or(QString()).startsWith(QLatin1String("tmux ")), qPrintable(*tmux->version));
        QCOMPARE(report.summaryLines().last().contains(QLatin1String("tmux is missing")), !withTmux);
        if (!qEnvironmentVariable("QRVN_TEST_AGENTS_BIN").isEmpty()) {
            // The agents come back in the order they were asked for, and the fake grok counts as
            // installed next to the real ones.
            QCOMPARE(report.installedAgentIDs({"claude", "codex", "grok"}), QStringList({"claude", "codex", "grok"}));
            QVERIFY2(report.tool("claude")->version.value_or(QString()).contains(QLatin1String("2.1.")),
                     qPrintable(report.tool("claude")->version.value_or("none")));
            QVERIFY(report.tool("codex")->version.value_or(QString()).contains(QLatin1String("0.171")));
        }
    }

    // Host mode on the far machine: absent, installed but not running, a real
    // `quorvane host` answering the check's hello, and the same host stopped again.
    void hostMode()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        using Kind = RemoteHostReport::HostModeCheck::Kind;
        // Starts from a far machine without the application, whatever an earlier run left there.
        // The stages below build on each other, so their order has to stay.
        QDir(m_far.appDir()).removeRecursively();
        std::optional<RemoteHostProbe::Outcome> outcome = check(m_entry);
        QVERIFY(outcome && outcome->ok());
        QCOMPARE(outcome->report->hostMode,
                 std::optional(RemoteHostReport::HostModeCheck::notInstalled(ProductIdentity::current().remoteAppPath())));

        QDir().mkpath(m_far.appDir() + QStringLiteral("/current"));
        // The link sits at current/quorvane under the application folder, the same place
        // hostExecutableWord names for the far shell.
        link(QStringLiteral(QRVN_APP_EXECUTABLE), m_far.appDir() + QStringLiteral("/current/quorvane"));
        outcome = check(m_entry);
        QVERIFY(outcome && outcome->ok());
        // The relay's own reason: no token yet, as host mode never ran there.
        QCOMPARE(outcome->report->hostMode->kind, Kind::notRunning);
        QVERIFY2(outcome->report->hostMode->text.contains(QLatin1String("host-token")),
                 qPrintable(outcome->report->hostMode->text));

        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // HOME and the runtime folder match what sshd gives its sessions. The host started here
        // and the relay started by the check therefore look for the token and the socket in the
        // same places.
        env.insert("HOME", m_far.home);
        env.insert("XDG_RUNTIME_DIR", m_far.runtime());
        // Without the display variables the host runs as it would on a machine with no desktop
        // session.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        // Points the system bus at a path inside the far home, which keeps this host off the bus
        // of the machine running the tests.
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + m_far.home + "/no-system-bus");
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("TMUX_TMPDIR", TestHome::tmuxFolder(m_far.home));
        host.setProcessEnvironment(env);
        host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        host.start(QStringLiteral(QRVN_APP_EXECUTABLE), {QStringLiteral("host")});
        QVERIFY(host.waitForStarted(10000));
        // A failed assertion below returns early, and the host must not outlive the test. It gets
        // 10 s to end in its own way and is killed after that.
        auto stop = qScopeGuard([&host] {
            host.terminate();
            if (!host.waitForFinished(10000)) {
                host.kill();
                host.waitForFinished(5000);
            }
        });
        // Once the socket exists the host can be reached; a check made before that could still
        // report it as not running.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_far.socketPath()), 20000);
        outcome = check(m_entry);
        QVERIFY(outcome && outcome->ok());
        QCOMPARE(outcome->report->hostMode->kind, Kind::responding);
        QVERIFY(outcome->report->hostMode->isUsable());
        QVERIFY(outcome->report->hostFingerprint.has_value());
        // The text of a responding host stands inside the summary line, between "running (" and ",
        // protocol 1)", so the line is built from the same report instead of a fixed version.
        QVERIFY(outcome->report->summaryLines().contains(
            QString::fromUtf8("\u2713 Quorvane host mode: running (") + outcome->report->hostMode->text + ", protocol 1)"));

        // The guard is released because the host is now stopped by hand and its end is itself
        // checked.
        stop.dismiss();
        host.terminate();
        QVERIFY(host.waitForFinished(15000));
        outcome = check(m_entry);
        QVERIFY(outcome && outcome->ok());
        // The program is still linked, so a stopped host reads as not running and not as missing.
        QCOMPARE(outcome->report->hostMode->kind, Kind::notRunning);
    }
};

QRVN_TEST(RemoteHostProbeSshdTest)
} // namespace TestFile_RemoteHostProbeSshdTest

#include "RemoteHostProbeSshdTest.moc"
