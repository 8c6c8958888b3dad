#include "GitRepoFixture.h"
#include "LoopbackSshd.h"
#include "RealHost.h"
#include "ScriptedDialogPresenter.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Platform/WakeMonitor.h"
#include "ProductIdentity.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostStore.h"
#include "SessionManager.h"

#include <QDBusConnection>
#include <QProcess>
#include <QtTest>

#include <memory>

namespace TestFile_HostSshLinkTest {
namespace {
using State = HostClient::State;
}

// The host link over a real sshd on loopback to a far HOME: a real `quorvane host`
// reached through `host-attach`, a wrong app path, a stopped host and a refused login.
class HostSshLinkTest : public QObject
{
    Q_OBJECT

    QString m_farHome;
    std::unique_ptr<LoopbackSshd> m_sshd;
    QString m_sshdError;
    RemoteHost m_entry;
    std::unique_ptr<WakeMonitor> m_wake;

    QString appDir() const { return m_farHome + ProductIdentity::current().remoteAppPath().mid(1); }

    std::unique_ptr<HostClientPool> pool()
    {
        return std::make_unique<HostClientPool>(&HostClientPool::makeTransport, QList<double>{0.5}, 0, 10,
                                                m_wake.get(), 3000);
    }

    // Saves the entry and waits for the pooled client to settle in a state other than
    // connecting.
    State settle(HostClientPool &pool, const RemoteHost &entry)
    {
        RemoteHostStore::shared().upsert(entry);
        HostClient *client = pool.acquire(entry.id);
        QTest::qWaitFor([client] { return client->state() != State::connecting; }, 30000);
        return client->state();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_wake = std::make_unique<WakeMonitor>(QDBusConnection(QStringLiteral("no-bus")));
        m_farHome = TestHome::makeDir(QStringLiteral("far-home"));
        QDir().mkpath(appDir() + QStringLiteral("/current"));
        QFile::link(QStringLiteral(QRVN_APP_EXECUTABLE), appDir() + QStringLiteral("/current/quorvane"));
        m_sshd = std::make_unique<LoopbackSshd>(TestHome::makeDir(QStringLiteral("sshd")));
        m_sshdError = m_sshd->start({{"HOME", m_farHome}, {"XDG_RUNTIME_DIR", m_farHome + "/run"}});
        if (!m_sshdError.isEmpty())
            return;
        RemoteCommand::setSshProgramForTesting(m_sshd->sshWrapper());
        QVERIFY(m_sshd->trustServerKey());
        m_entry = m_sshd->entry();
    }

    void cleanupTestCase()
    {
        if (m_sshdError.isEmpty())
            LoopbackSshd::endSharedConnection(m_entry);
        RemoteCommand::setSshProgramForTesting(QString());
        m_sshd.reset();
    }

    void hostOverSsh()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        auto host = std::make_unique<RealHost>(m_farHome);
        QVERIFY2(host->start(), qPrintable(host->log()));
        auto links = pool();
        QCOMPARE(settle(*links, m_entry), State::connected);
        HostClient *client = links->client(m_entry.id);
        QCOMPARE(client->hello()->pid, host->pid());

        // A remote project window of that host reaches it through the application's pool.
        RemoteHostStore::shared().upsert(m_entry);
        {
            const QString project = m_farHome + QStringLiteral("/proj");
            QVERIFY(QDir().mkpath(project));
            QCOMPARE(GitRepoFixture::git(project, {QStringLiteral("init"), QStringLiteral("-q")}).exitCode, 0);
            QRVNWindowController window;
            window.window()->resize(900, 600);
            window.window()->show();
            window.openRemoteProject(RemoteProject{m_entry.id, QStringLiteral("~/proj")}, m_entry.name);
            HostProjectLink *link = window.sessionManager()->hostLink();
            QVERIFY(link);
            QTRY_VERIFY_WITH_TIMEOUT(link->synced(), 30000);
            QCOMPARE(link->bannerText(), std::nullopt);
            QCOMPARE(link->hostPath(), std::optional<QString>(project));
            QCOMPARE(link->client()->hello()->pid, host->pid());

            // A shell made from the window is typed into and answers through the relay.
            window.terminalPane()->openTerminalTab();
            QTRY_COMPARE_WITH_TIMEOUT(window.sessionManager()->sessions().size(), 1, 30000);
            Session *shell = window.sessionManager()->sessions().first();
            const QUuid shellID = shell->id();
            QTRY_VERIFY_WITH_TIMEOUT(link->attached().contains(shell->id()), 15000);
            shell->terminalView()->sendViewInput("echo over-ssh-$((4*4))\r");
            QTRY_VERIFY2_WITH_TIMEOUT(shell->terminalView()->currentScreenText().contains(QLatin1String("over-ssh-16")),
                                      qPrintable(shell->terminalView()->currentScreenText()), 20000);

            // The far host restarts: the shell's tab stays, and at the resync it reattaches
            // to the shell's tmux session on the new host, history and all.
            QVERIFY2(host->stop(), qPrintable(host->log()));
            QTRY_VERIFY_WITH_TIMEOUT(link->client()->state() != State::connected, 30000);
            QCOMPARE(window.sessionManager()->sessions().size(), 1);
            host = std::make_unique<RealHost>(m_farHome);
            QVERIFY2(host->start(), qPrintable(host->log()));
            link->client()->reconnectNow();
            QTRY_VERIFY_WITH_TIMEOUT(link->synced(), 30000);
            QCOMPARE(link->client()->hello()->pid, host->pid());
            QTRY_VERIFY_WITH_TIMEOUT(window.sessionManager()->sessions().size() == 1
                                         && window.sessionManager()->sessions().first()->id() != shellID,
                                     30000);
            Session *again = window.sessionManager()->sessions().first();
            QTRY_VERIFY_WITH_TIMEOUT(link->attached().contains(again->id()), 15000);
            QTRY_VERIFY2_WITH_TIMEOUT(again->terminalView()->currentScreenText().contains(QLatin1String("over-ssh-16")),
                                      qPrintable(again->terminalView()->currentScreenText()), 20000);
            again->terminalView()->sendViewInput("echo again-$((5*5))\r");
            QTRY_VERIFY2_WITH_TIMEOUT(again->terminalView()->currentScreenText().contains(QLatin1String("again-25")),
                                      qPrintable(again->terminalView()->currentScreenText()), 20000);
            ScriptedDialogPresenter dialogs;
            dialogs.buttons = {0}; // "End on Host": the tab goes when the host says it ended
            window.terminalPane()->requestCloseSession(0);
            QTRY_COMPARE_WITH_TIMEOUT(window.sessionManager()->sessions().size(), 0, 15000);
            window.windowWillClose();
            QVERIFY(!HostClientPool::shared().client(m_entry.id));
        }

        // The host stops: the relay's own "no host" event names what is missing.
        QVERIFY2(host->stop(), qPrintable(host->log()));
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::hostUnavailable, 30000);
        QVERIFY2(client->stateText().startsWith(QLatin1String("Quorvane host is not running (no socket at ")),
                 qPrintable(client->stateText()));
        links->release(m_entry.id);
    }

    void wrongAppPath()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        RemoteHost elsewhere = m_entry;
        elsewhere.hostAppPath = QStringLiteral("~/elsewhere");
        auto links = pool();
        QCOMPARE(settle(*links, elsewhere), State::hostUnavailable);
        const QString text = links->client(elsewhere.id)->stateText();
        QVERIFY2(text.startsWith(QLatin1String("Quorvane is not installed at the configured path on the host (")),
                 qPrintable(text));
        QVERIFY2(text.contains(m_farHome + QStringLiteral("/elsewhere/current/quorvane")), qPrintable(text));
        links->release(elsewhere.id);
    }

    // A key the host does not let in: ssh's own last line is the reason.
    void refusedLogin()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        // Otherwise the shared connection of the earlier links would carry this one.
        LoopbackSshd::endSharedConnection(m_entry);
        const RemoteHost stranger = m_sshd->strangerEntry();
        QVERIFY(QFile::exists(stranger.identityFile));
        auto links = pool();
        QCOMPARE(settle(*links, stranger), State::offline);
        const QString reason = links->client(stranger.id)->stateText();
        QVERIFY2(reason.contains(QLatin1String("Permission denied (publickey")), qPrintable(reason));
        QVERIFY(!reason.contains(QLatin1Char('\n')));
        links->release(stranger.id);

        // An entry that is gone meanwhile is said so at every attempt.
        RemoteHostStore::shared().remove(stranger.id);
        const HostTransportResult made = HostClientPool::makeTransport(stranger.id);
        QCOMPARE(made.error, QStringLiteral("this host is no longer in Remote Hosts"));
    }
};

QRVN_TEST(HostSshLinkTest)
} // namespace TestFile_HostSshLinkTest

#include "HostSshLinkTest.moc"
