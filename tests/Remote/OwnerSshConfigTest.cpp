#include "LoopbackSshd.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostProbe.h"

#include <QtTest>

#include <memory>

namespace TestFile_OwnerSshConfigTest {
// The owner's own ssh world around the application's lines, over a real sshd on loopback:
// what the owner's ssh_config sets for a host.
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
};

QRVN_TEST(OwnerSshConfigTest)
} // namespace TestFile_OwnerSshConfigTest

#include "OwnerSshConfigTest.moc"
