#include "../Orchestration/ControlClient.h"
#include "LocalHostWindow.h"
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
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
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

// A shown window of a host project on this computer's host, with the project's crown
// made from the window and the host's control socket found.
struct CrownWindow : LocalHostWindow
{
    Session *crown = nullptr;
    QString socket;
    QString token;
    QString lastError; // the host's last answer to the crown request, for a failure message

    explicit CrownWindow(const QString &project) : LocalHostWindow(project, QSize(1100, 700)) {}

    // The host takes a crown once its control socket is up; asked again until then.
    bool crownIt(qint64 hostPid)
    {
        if (!QTest::qWaitFor([this] { return link().synced(); }, 15000))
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
        QDirIterator found(qEnvironmentVariable("XDG_RUNTIME_DIR"),
                           {QStringLiteral("orchestrator-host-%1.sock").arg(hostPid)}, QDir::System | QDir::Files,
                           QDirIterator::Subdirectories);
        socket = found.hasNext() ? found.next() : QString();
        token = OrchestrationToken::read(OrchestrationToken::defaultPath()).value_or(QString());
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
// close sheet reaches the bridge as a refusal. The window's status bar counts the
// mirrored agents.
class HostDecisionsLiveTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        QFile agent(TestHome::makeDir(QStringLiteral("stand-in-agent")) + QStringLiteral("/claude"));
        QVERIFY(agent.open(QIODevice::WriteOnly | QIODevice::Truncate));
        agent.write(kStandInAgent);
        agent.close();
        QVERIFY(agent.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        AgentBinaryOverride::set(agent.fileName(), QStringLiteral("claude"));
    }
    void cleanupTestCase() { AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude")); }

    void mergeAndCloseAnsweredInTheWindow()
    {
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        MergeProject repo;
        QVERIFY(repo.make(QStringLiteral("decisions-live")));
        ScriptedDialogPresenter dialogs;
        dialogs.holdSheets = true;
        CrownWindow w(repo.root);
        QVERIFY2(w.crownIt(host.pid()), qPrintable(w.lastError + QLatin1Char('\n') + host.log()));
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
                                     .arg(repo.branch, LocalHostWindow::hostName));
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
        QVERIFY2(sheet.informativeText.endsWith(QStringLiteral("\n\n(on ") + LocalHostWindow::hostName + QLatin1Char(')')),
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
        CrownWindow w(repo);
        QVERIFY2(w.crownIt(host.pid()), qPrintable(w.lastError + QLatin1Char('\n') + host.log()));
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
#include "HostDecisionsLiveTest.moc"
