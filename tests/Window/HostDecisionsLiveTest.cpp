#include "../Orchestration/ControlClient.h"
#include "HostProjectWindow.h"
#include "LoopbackSshd.h"
#include "MergeProject.h"
#include "RealHost.h"
#include "ScriptedDialogPresenter.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Agent/Providers/AgentBinaryOverride.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/OrchestrationToken.h"
#include "Platform/UserDefaults.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNStatusBar.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "ProductIdentity.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHost.h"
#include "Remote/RemoteHostStore.h"
#include "Session.h"
#include "SessionManager.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace TestFile_HostDecisionsLiveTest {
namespace {
// A stand-in Claude Code, named as the owner's own path for the agent in the user
// defaults the host shares with this test: it reports a version, so the host counts the
// agent installed and crowns it, and otherwise waits.
const QByteArray kStandInAgent = "#!/bin/sh\n"
                                 "if [ \"$1\" = --version ]; then echo '2.1.346 (Claude Code)'; exit 0; fi\n"
                                 "exec sleep 100000\n";

// One tool call on the host's control socket, as the crown's bridge makes it, on a
// thread of its own: the merge and close calls wait for the owner's answer.
class BridgeCall
{
public:
    BridgeCall(const QString &socket, const QString &token, const QUuid &crown, const QString &tool,
               const QJsonObject &args)
        : m_thread([this, socket, token, crown, tool, args] {
              ControlClient control(socket);
              control.send(ControlClient::request(token, OrchestrationService::idText(crown), tool, args));
              m_reply = control.readReply(120000).value_or(QJsonObject{{QStringLiteral("no"), QStringLiteral("reply")}});
              m_done = true;
          })
    {
    }
    ~BridgeCall()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool done() const { return m_done; }
    // The reply, once it came within the time; the window's events run meanwhile.
    std::optional<QJsonObject> reply(int timeoutMs = 60000)
    {
        if (!QTest::qWaitFor([this] { return m_done.load(); }, timeoutMs))
            return std::nullopt;
        m_thread.join();
        return m_reply;
    }

private:
    std::atomic<bool> m_done{false};
    QJsonObject m_reply;
    std::thread m_thread;
};

// Where a host keeps what a crown's bridge reaches: its runtime folder (the control
// socket) and its configuration folder (the token).
struct HostSide
{
    QString runtimeDir;
    QString configDir;
};

// A shown window of a host project with the project's crown made from the window, and
// the host's control socket found.
struct CrownWindow : HostProjectWindow
{
    Session *crown = nullptr;
    QString socket;
    QString token;
    QString lastError; // the host's last answer to the crown request, for a failure message

    CrownWindow(const RemoteProject &project, const QString &hostName)
        : HostProjectWindow(project, hostName, QSize(1100, 700))
    {
    }

    // The host takes a crown once its control socket is up; asked again until then.
    bool crownIt(qint64 hostPid, const HostSide &side)
    {
        if (!QTest::qWaitFor([this] { return link().synced(); }, 30000))
            return false;
        const QDeadlineTimer deadline(20000);
        while (!crown && !deadline.hasExpired()) {
            bool answered = false;
            link().createSession(QStringLiteral("crown"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 [this, &answered](const HostProjectLink::Result<Session *> &made) {
                                     crown = made.value.value_or(nullptr);
                                     lastError = made.error ? made.error->localizedDescription() : QString();
                                     answered = true;
                                 });
            QTest::qWaitFor([&answered] { return answered; }, 10000);
            if (!crown)
                QTest::qWait(200);
        }
        QDirIterator found(side.runtimeDir, {QStringLiteral("orchestrator-host-%1.sock").arg(hostPid)},
                           QDir::System | QDir::Files, QDirIterator::Subdirectories);
        socket = found.hasNext() ? found.next() : QString();
        token = OrchestrationToken::read(side.configDir + QStringLiteral("/orch-token")).value_or(QString());
        return crown && !socket.isEmpty() && !token.isEmpty();
    }
};

QString json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
}

// A crown's merge and close requests on a real `quorvane host`, raised through the host's
// control socket as the crown's bridge raises them, answered in a window of the host's
// project: the merge in the review panel lands in the real repository, Cancel on the
// close sheet reaches the bridge as a refusal. Once on this computer's host over its
// socket, once on a host in a far HOME reached over the loopback sshd. The window's status
// bar counts the mirrored agents.
class HostDecisionsLiveTest : public QObject
{
    Q_OBJECT

    QString m_standIn;
    QString m_farHome;
    std::unique_ptr<LoopbackSshd> m_sshd;
    QString m_sshdError;
    RemoteHost m_entry;

    // The owner's path for Claude Code, in the user defaults of the HOME given.
    void useStandIn(const QString &home)
    {
        UserDefaults defaults(home + QStringLiteral("/.config/") + QFileInfo(UserDefaults::standard().filePath()).fileName());
        defaults.setValue(AgentBinaryOverride::key(QStringLiteral("claude")), m_standIn);
    }

private Q_SLOTS:
    void initTestCase()
    {
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        QFile agent(TestHome::makeDir(QStringLiteral("stand-in-agent")) + QStringLiteral("/claude"));
        QVERIFY(agent.open(QIODevice::WriteOnly | QIODevice::Truncate));
        agent.write(kStandInAgent);
        agent.close();
        QVERIFY(agent.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_standIn = agent.fileName();
        AgentBinaryOverride::set(m_standIn, QStringLiteral("claude"));

        // The far host's HOME with the application where a remote install puts it.
        m_farHome = TestHome::makeDir(QStringLiteral("far-home"));
        const QString appDir = m_farHome + ProductIdentity::current().remoteAppPath().mid(1);
        QDir().mkpath(appDir + QStringLiteral("/current"));
        QFile::link(QStringLiteral(QRVN_APP_EXECUTABLE), appDir + QStringLiteral("/current/quorvane"));
        useStandIn(m_farHome);
        m_sshd = std::make_unique<LoopbackSshd>(TestHome::makeDir(QStringLiteral("sshd")));
        m_sshdError = m_sshd->start({{QStringLiteral("HOME"), m_farHome},
                                     {QStringLiteral("XDG_RUNTIME_DIR"), m_farHome + QStringLiteral("/run")}});
        if (!m_sshdError.isEmpty())
            return;
        RemoteCommand::setSshProgramForTesting(m_sshd->sshWrapper());
        QVERIFY(m_sshd->trustServerKey());
        m_entry = m_sshd->entry(QStringLiteral("loopback"));
        QVERIFY(RemoteHostStore::shared().upsert(m_entry).isEmpty());
    }
    void cleanupTestCase()
    {
        AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude"));
        if (m_sshdError.isEmpty())
            LoopbackSshd::endSharedConnection(m_entry);
        RemoteCommand::setSshProgramForTesting(QString());
        m_sshd.reset();
    }

    void mergeAndCloseAnsweredInTheWindow_data()
    {
        QTest::addColumn<bool>("overSsh");
        QTest::newRow("this computer's host") << false;
        QTest::newRow("over the loopback sshd") << true;
    }
    void mergeAndCloseAnsweredInTheWindow()
    {
        QFETCH(bool, overSsh);
        if (overSsh && !m_sshdError.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no loopback sshd: ") + m_sshdError));
        const QString home = overSsh ? m_farHome : TestHome::path();
        const HostSide side{overSsh ? m_farHome + QStringLiteral("/run") : qEnvironmentVariable("XDG_RUNTIME_DIR"),
                            home + QStringLiteral("/.config/") + ProductIdentity::current().configDirName};
        RealHost host(overSsh ? m_farHome : QString());
        QVERIFY2(host.start(), qPrintable(host.log()));
        MergeProject repo;
        const QString folder = overSsh ? m_farHome + QStringLiteral("/decisions-live")
                                       : TestHome::makeDir(QStringLiteral("decisions-live"));
        QVERIFY(QDir().mkpath(folder) && repo.makeAt(folder));
        ScriptedDialogPresenter dialogs;
        dialogs.holdSheets = true;
        const QString hostName = overSsh ? m_entry.name : HostProjectWindow::localHostName;
        CrownWindow w(RemoteProject{overSsh ? m_entry.id : RemoteHost::localHostID(), repo.root}, hostName);
        QVERIFY2(w.crownIt(host.pid(), side), qPrintable(w.lastError + QLatin1Char('\n') + host.log()));
        QCOMPARE(w.link().client()->hello()->pid, host.pid());
        const QUuid crown = w.crown->id();

        // The merge: the review panel shows the host's diff; nothing lands before the word.
        BridgeCall merge(w.socket, w.token, crown, QStringLiteral("merge"), {{QStringLiteral("branch"), "feature"}});
        QRVNDiffReviewPanel *panel = w.controller.diffReview();
        QTRY_VERIFY_WITH_TIMEOUT(panel->remoteDecisionID().has_value(), 30000);
        QCOMPARE(w.link().decisions().size(), 1);
        const HostDecisionInfo asked = w.link().decisions().first();
        QCOMPARE(asked.kind, HostDecisionInfo::Kind::merge);
        QCOMPARE(*panel->remoteDecisionID(), asked.id);
        QCOMPARE(panel->title(), QStringLiteral("Merge  %1  →  main   (forked from main)   on %2")
                                     .arg(repo.branch, hostName));
        QTRY_VERIFY_WITH_TIMEOUT(panel->diffText().contains(QLatin1String("+from the worker")), 20000);
        QVERIFY(!merge.done());
        QCOMPARE(repo.headParents(), 0);
        panel->justMergeButton()->click();
        const std::optional<QJsonObject> merged = merge.reply();
        QVERIFY(merged);
        QVERIFY2(merged->value(QStringLiteral("ok")).toBool(), qPrintable(json(*merged)));
        const QJsonObject mergeResult = merged->value(QStringLiteral("result")).toObject();
        QCOMPARE(mergeResult.value(QStringLiteral("merged")), QJsonValue(true));
        QCOMPARE(mergeResult.value(QStringLiteral("branch")).toString(), repo.branch);
        QCOMPARE(repo.headParents(), 2);
        QVERIFY(!repo.hasMergeHead());
        QCOMPARE(repo.git({QStringLiteral("show"), QStringLiteral("HEAD:feature.txt")}), QStringLiteral("from the worker"));
        QTRY_VERIFY_WITH_TIMEOUT(w.link().decisions().isEmpty(), 10000);
        QTRY_VERIFY(!panel->remoteDecisionID());

        // A worker of the crown, which the window mirrors.
        BridgeCall spawn(w.socket, w.token, crown, QStringLiteral("spawn"),
                         {{QStringLiteral("task"), QStringLiteral("Wait")}, {QStringLiteral("branch"), QStringLiteral("w1")}});
        const std::optional<QJsonObject> spawned = spawn.reply(60000);
        QVERIFY(spawned);
        QVERIFY2(spawned->value(QStringLiteral("ok")).toBool(), qPrintable(json(*spawned)));
        const QUuid worker =
            QUuid::fromString(spawned->value(QStringLiteral("result")).toObject().value(QStringLiteral("session_id")).toString());
        QVERIFY(!worker.isNull());
        QTRY_VERIFY_WITH_TIMEOUT(w.link().mirrored(worker), 15000);

        // The close: a sheet asks; Cancel goes to the host, and the bridge hears "declined".
        BridgeCall close(w.socket, w.token, crown, QStringLiteral("close"),
                         {{QStringLiteral("session_id"), OrchestrationService::idText(worker)}});
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.held.size(), 1, 30000);
        const DialogPresenter::Alert &sheet = dialogs.held.first().alert;
        QCOMPARE(sheet.message, QStringLiteral("Close sub-agent \u201C%1\u201D?").arg(w.link().mirrored(worker)->name()));
        QVERIFY2(sheet.informativeText.endsWith(QStringLiteral("\n\n(on ") + hostName + QLatin1Char(')')),
                 qPrintable(sheet.informativeText));
        QCOMPARE(sheet.buttons, (QStringList{QStringLiteral("Close"), QStringLiteral("Cancel")}));
        QCOMPARE(w.link().decisions().size(), 1);
        QCOMPARE(w.link().decisions().first().kind, HostDecisionInfo::Kind::close);
        QTest::qWait(500);
        QVERIFY(!close.done());
        QVERIFY(dialogs.answerHeld(0, 1));
        const std::optional<QJsonObject> closed = close.reply();
        QVERIFY(closed);
        QVERIFY2(closed->value(QStringLiteral("ok")).toBool(), qPrintable(json(*closed)));
        QCOMPARE(closed->value(QStringLiteral("result")).toObject(),
                 (QJsonObject{{QStringLiteral("closed"), false}, {QStringLiteral("declined"), true}}));
        QTRY_VERIFY_WITH_TIMEOUT(w.link().decisions().isEmpty(), 10000);
        QTest::qWait(300);
        QVERIFY(w.link().mirrored(worker));
        QVERIFY(host.stop());
    }

    // The bar counts the window's agent sessions, mirrors included; shells are not
    // counted, mirrored or not.
    void statusBarCountsMirroredAgents()
    {
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("count-mirrors"));
        CrownWindow w(RemoteProject{RemoteHost::localHostID(), repo}, HostProjectWindow::localHostName);
        const HostSide side{qEnvironmentVariable("XDG_RUNTIME_DIR"),
                            TestHome::path() + QStringLiteral("/.config/") + ProductIdentity::current().configDirName};
        QVERIFY2(w.crownIt(host.pid(), side), qPrintable(w.lastError + QLatin1Char('\n') + host.log()));
        QLabel *count = w.controller.statusBar()->sessionCountLabel();
        QTRY_COMPARE(count->text(), QStringLiteral("1 session"));
        w.controller.terminalPane()->openTerminalTab();
        QTRY_COMPARE_WITH_TIMEOUT(w.manager().sessions().size(), 2, 15000);
        QTest::qWait(300);
        QCOMPARE(count->text(), QStringLiteral("1 session"));
        QVERIFY(host.stop());
    }
};

QRVN_TEST(HostDecisionsLiveTest)
} // namespace TestFile_HostDecisionsLiveTest

#include "HostDecisionsLiveTest.moc"
