#include "LoopbackSshd.h"
#include "ProcessScan.h"
#include "ScriptedRelay.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostProbe.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

#include <csignal>

namespace TestFile_OwnerSshConfigTest {
namespace {
using State = HostClient::State;
}

// The owner's own ssh world around the application's lines, over a real sshd on loopback:
// what the owner's ssh_config sets for a host, start-up files that print, and a host that
// stops answering while the lines share one connection.
class OwnerSshConfigTest : public QObject
{
    Q_OBJECT

    QString m_farHome = TestHome::makeDir(QStringLiteral("far-home"));
    std::unique_ptr<LoopbackSshd> m_sshd;
    QString m_sshdError;

    std::optional<RemoteHostProbe::Outcome> check(const RemoteHost &entry)
    {
        std::optional<RemoteHostProbe::Outcome> outcome;
        RemoteHostProbe::run(entry, 30, nullptr, [&](const RemoteHostProbe::Outcome &o) { outcome = o; });
        if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 60000))
            return std::nullopt;
        return outcome;
    }

    // The pid of the shared connection the application's lines to `entry` ride, or 0.
    static int sharedConnection(const RemoteHost &entry)
    {
        const RemoteCommand::SshLine line = RemoteCommand::sshLine(
            entry, {QStringLiteral("-O"), QStringLiteral("check")}, QStringLiteral("true"), QDir::homePath());
        QProcess ssh;
        ssh.start(RemoteCommand::sshProgram(), line.arguments);
        ssh.waitForFinished(20000);
        static const QRegularExpression running(QStringLiteral("Master running \\(pid=(\\d+)\\)"));
        const QRegularExpressionMatch match = running.match(QString::fromLocal8Bit(ssh.readAllStandardError()));
        return match.hasMatch() ? match.captured(1).toInt() : 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QDir().mkpath(m_farHome + QStringLiteral("/run"));
        m_sshd = std::make_unique<LoopbackSshd>(TestHome::makeDir(QStringLiteral("sshd")));
        m_sshdError = m_sshd->start({{"HOME", m_farHome}, {"XDG_RUNTIME_DIR", m_farHome + QStringLiteral("/run")}});
        RemoteCommand::setSshProgramForTesting(m_sshd->sshWrapper());
        m_sshd->trustServerKey();
    }

    void cleanupTestCase()
    {
        RemoteCommand::setSshProgramForTesting(QString());
        m_sshd.reset();
    }

    // The host's block in the owner's ssh_config carries what the owner wants of an
    // interactive login; the application's lines bring their own command and read the
    // answer, and still get through.
    void ownerHostBlockDoesNotTakeOverTheLine_data()
    {
        QTest::addColumn<QStringList>("lines");
        // ssh refuses a command line beside it: "Cannot execute command-line and remote command."
        QTest::newRow("RemoteCommand") << QStringList{"RemoteCommand exec tmux new -A -s main"};
        // Printed into the answer before the remote's first line, with no line end.
        QTest::newRow("LocalCommand") << QStringList{"PermitLocalCommand yes", "LocalCommand printf connected-to-%n"};
        QTest::newRow("RequestTTY yes") << QStringList{"RequestTTY yes"};
    }

    void ownerHostBlockDoesNotTakeOverTheLine()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        QFETCH(QStringList, lines);
        const RemoteHost alias = m_sshd->aliasEntry(QStringLiteral("Owner-Box"), lines);
        // A connection shared from an earlier row would skip the login these lines act on.
        LoopbackSshd::endSharedConnection(alias);
        const auto ended = qScopeGuard([&] { LoopbackSshd::endSharedConnection(alias); });
        const std::optional<RemoteHostProbe::Outcome> outcome = check(alias);
        QVERIFY(outcome);
        QVERIFY2(outcome->ok(), qPrintable(outcome->failure));
        QCOMPARE(outcome->report->home, std::optional<QString>(m_farHome));
    }

    // The far account's start-up files print on standard output, as many do: a window
    // title set in .bashrc, a greeting. The check and the host link still read their
    // answers, also when the print leaves its line open.
    void farStartUpFilesPrint_data()
    {
        QTest::addColumn<QByteArray>("bashrc");
        QTest::newRow("window title") << QByteArray("printf '\\033]0;%s\\007' far\n");
        QTest::newRow("greeting without line end") << QByteArray("printf 'Welcome to far'\n");
        QTest::newRow("greeting line") << QByteArray("echo 'Welcome to far'\n");
    }

    void farStartUpFilesPrint()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        QFETCH(QByteArray, bashrc);
        // sshd's bash reads .bashrc for a command; the login shell the check starts reads
        // .bash_profile, which here reads .bashrc, as owners set it up.
        const QString rc = m_farHome + QStringLiteral("/.bashrc");
        const QString profile = m_farHome + QStringLiteral("/.bash_profile");
        for (const auto &[path, text] : {std::pair{rc, bashrc}, std::pair{profile, QByteArray(". ~/.bashrc\n")}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
        }
        const auto removed = qScopeGuard([&] {
            QFile::remove(rc);
            QFile::remove(profile);
        });
        const RemoteHost entry = m_sshd->entry();
        // Each row logs in afresh, so that its start-up files run.
        LoopbackSshd::endSharedConnection(entry);
        const auto ended = qScopeGuard([&] { LoopbackSshd::endSharedConnection(entry); });
        const std::optional<RemoteHostProbe::Outcome> outcome = check(entry);
        QVERIFY(outcome);
        QVERIFY2(outcome->ok(), qPrintable(outcome->failure));
        QCOMPARE(outcome->report->home, std::optional<QString>(m_farHome));

        const ScriptedHost relay(QJsonObject{{"hello", QJsonObject{{"protocol", 1}, {"min_protocol", 1}}}});
        RemoteHost withRelay = entry;
        withRelay.hostAppPath = relay.app;
        LoopbackSshd::endSharedConnection(entry);
        HostClient client(QStringLiteral("GREETED"), {30}, 0, 8, [&] {
            const RemoteCommand::SshLine line = RemoteCommand::hostAttachSSHArguments(withRelay, QDir::homePath());
            return HostTransportResult{std::make_unique<SSHHostTransport>(RemoteCommand::sshProgram(), line.arguments),
                                       {}};
        });
        client.connect();
        QTRY_VERIFY_WITH_TIMEOUT(client.state() != State::connecting && client.state() != State::idle, 30000);
        QCOMPARE(client.state(), State::connected);
        client.disconnect();
    }

    // A check opens the shared connection and the host link rides it; the host then stops
    // answering (a suspended server, a dropped network). The connection must notice and
    // end, so the link fails and reconnects instead of waiting on it for ever.
    void stalledHostEndsTheSharedConnection()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        const RemoteHost entry = m_sshd->entry();
        LoopbackSshd::endSharedConnection(entry);
        const std::optional<RemoteHostProbe::Outcome> outcome = check(entry);
        QVERIFY(outcome);
        QVERIFY2(outcome->ok(), qPrintable(outcome->failure));
        const int master = sharedConnection(entry);
        if (master == 0)
            QSKIP("no shared connection: the test process has no private runtime folder");
        // A line riding the connection with keepalive of its own, as the host link does;
        // while it runs, the connection does not end of its own accord after the check.
        const RemoteCommand::SshLine riding = RemoteCommand::hostAttachSSHArguments(entry, QDir::homePath());
        QVERIFY(riding.ok());
        QProcess link;
        link.start(RemoteCommand::sshProgram(), riding.arguments.mid(0, riding.arguments.size() - 1)
                                                    << QStringLiteral("echo riding; exec sleep 600"));
        QVERIFY(link.waitForReadyRead(30000));
        QCOMPARE(link.readAllStandardOutput(), QByteArray("riding\n"));
        QCOMPARE(sharedConnection(entry), master);

        const QList<int> server = ProcessScan::descendantsOf(int(m_sshd->pid()));
        QVERIFY(!server.isEmpty());
        for (const int pid : server)
            ::kill(pid, SIGSTOP);
        const auto resumed = qScopeGuard([&] {
            for (const int pid : server)
                ::kill(pid, SIGCONT);
            LoopbackSshd::endSharedConnection(entry);
        });
        // Keepalive every 30 s, three unanswered: the connection, and the line with it,
        // ends within two minutes.
        // (A failing QTRY would wait as long again, past the function's own time limit.)
        QVERIFY2(QTest::qWaitFor([&] { return link.state() == QProcess::NotRunning; }, 240000),
                 "the link still waits on a connection to a host that stopped answering");
        QVERIFY(!ProcessScan::isAlive(master));
    }
};

QRVN_TEST(OwnerSshConfigTest)
} // namespace TestFile_OwnerSshConfigTest

#include "OwnerSshConfigTest.moc"
