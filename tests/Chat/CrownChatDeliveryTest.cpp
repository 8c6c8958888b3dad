#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "ChatRows.h"
#include "CrownChatView.h"
#include "DiagProbe.h"
#include "FakeAgentProvider.h"
#include "ScriptedStateMonitor.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QGraphicsEffect>
#include <QPushButton>
#include <QtTest>

namespace TestFile_CrownChatDeliveryTest {
namespace {

struct Delays
{
    QList<std::pair<int, std::function<void()>>> pending;
    int scheduled = 0;
    void runAll()
    {
        const auto now = std::move(pending);
        pending.clear();
        for (const auto &[ms, work] : now)
            work();
    }
};

// The crown: the fake agent with an input box in a real terminal, its state reported
// through the provider's monitor as the test says. Closed with the manager.
struct FakeCrown
{
    SessionManager manager;
    Session *session = nullptr;
    ScriptedStateMonitor *monitor = nullptr;

    // `dropped`: the texts the agent is told to lose instead of writing them down.
    bool start(const QString &dir, const QString &transcript, const QString &dropped = {})
    {
        auto agent = std::make_shared<FakeAgentProvider>();
        agent->launchCommand = QStringLiteral(QRVN_TEST_FIXTURES "/fake-input-box-agent.py");
        agent->launchEnv = {{"FAKE_BOX_LOG", dir + "/reads.jsonl"}, {"FAKE_BOX_TRANSCRIPT", transcript}};
        if (!dropped.isEmpty())
            agent->launchEnv.insert(QStringLiteral("FAKE_BOX_DROP"), dropped);
        agent->echoVerified = true;
        agent->oneWrite = true;
        agent->monitorFactory = [this] {
            auto made = std::make_unique<ScriptedStateMonitor>();
            monitor = made.get();
            return made;
        };
        manager.setProjectDir(dir);
        session = manager.createSession(agent, {});
        session->setRole(SessionRole::orchestrator);
        session->setAgentTranscriptPath(transcript);
        return monitor != nullptr;
    }
};

QStringList ownerTexts(const CrownChatView &view)
{
    QStringList out;
    for (QWidget *row : view.rows()) {
        if (auto *owner = dynamic_cast<ChatOwnerRowView *>(row))
            out << owner->bodyText() + (owner->graphicsEffect() ? QStringLiteral(" (pending)") : QString());
    }
    return out;
}

} // namespace

// The composer in front of an agent in a real terminal: the fake agent with an input box
// writes each text it receives into a transcript the chat follows, except the texts it is
// told to drop. Time is the test's; the agent's state comes through the provider's monitor.
class CrownChatDeliveryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void messagesTrackTheirDelivery()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("chat-delivery"));
        const QString transcript = dir + QStringLiteral("/conversation.jsonl");
        FakeCrown crown;
        QVERIFY(crown.start(dir, transcript, QStringLiteral("lost")));
        SessionManager &manager = crown.manager;
        Session *session = crown.session;
        ScriptedStateMonitor &monitor = *crown.monitor;
        QTRY_VERIFY_WITH_TIMEOUT(session->terminalView()->currentScreenText().contains("fake agent ready"), 30000);

        // An earlier turn: once its row shows, the feed has attached (and started over).
        {
            QFile file(transcript);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(R"({"type":"user","isSidechain":false,"uuid":"u-0","timestamp":"2025-04-01T11:00:00.000Z",)"
                       R"("message":{"role":"user","content":"earlier"}})"
                       "\n");
        }
        CrownChatView view(session, {});
        QTRY_COMPARE_WITH_TIMEOUT(ownerTexts(view), QStringList{"earlier"}, 30000);
        QDateTime clock = QDateTime::fromString(QStringLiteral("2025-04-01T12:00:00Z"), Qt::ISODate);
        Delays delays;
        view.setClock([&clock] { return clock; });
        view.setScheduler([&delays](int ms, std::function<void()> work) {
            ++delays.scheduled;
            delays.pending.append({ms, std::move(work)});
        });
        const auto send = [&](const QString &text) {
            view.inputView()->setPlainText(text);
            QTest::keyClick(view.inputView(), Qt::Key_Return);
        };
        const int eventsBefore = int(DiagProbe::eventsOfKind(QStringLiteral("chat_not_delivered")).size());

        // A pasted control character is not typed; the ledger keeps what is, so the echo
        // settles it: the faint row goes and the transcript's own row takes its place.
        send(QStringLiteral("ding\u0007 dong"));
        QCOMPARE(ownerTexts(view), (QStringList{"earlier", "ding dong (pending)"}));
        QCOMPARE(delays.pending.size(), 1);
        QCOMPARE(delays.pending[0].first, CrownChatView::kDeliveryCheckDelayMs);
        const auto transcriptText = [&transcript] {
            QFile file(transcript);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(transcriptText().contains("ding dong"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(ownerTexts(view), (QStringList{"earlier", "ding dong"}), 30000);
        QVERIFY(view.pendingEcho().entries.isEmpty());

        // Typed while the agent idles and never echoed: "Not delivered" at the check, once,
        // with one diagnostics event.
        send(QStringLiteral("lost one"));
        QTRY_VERIFY_WITH_TIMEOUT(session->terminalView()->currentScreenText().contains("> lost one"), 30000);
        clock = clock.addSecs(20);
        delays.runAll();
        ChatOwnerRowView *lost = view.pendingRows().value(0);
        QVERIFY(lost && lost->isUndelivered() && lost->isResendShown());
        QCOMPARE(lost->deliveryText(), QStringLiteral("Not delivered"));
        view.checkDelivery(clock.addSecs(60));
        QCOMPARE(DiagProbe::eventsOfKind(QStringLiteral("chat_not_delivered")).size(), eventsBefore + 1);
        QCOMPARE(DiagProbe::eventsOfKind(QStringLiteral("chat_not_delivered")).last().details().value("count"),
                 QStringLiteral("1"));

        // "Send again" types it once more, in place, faint, and the mark goes at once.
        const QList<QWidget *> rowsBefore = view.rows();
        lost->resendButton()->click();
        QVERIFY(!lost->isUndelivered());
        QCOMPARE(view.rows(), rowsBefore);
        QCOMPARE(delays.pending.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(session->terminalView()->currentScreenText().count("> lost one"), 2, 30000);

        // The agent starts working: the text sent while it idled is picked up.
        monitor.report(SessionState::generating);
        QTRY_VERIFY(view.pendingEcho().entries.value(0).pickedUp);
        monitor.report(SessionState::userInput);
        QTRY_COMPARE(session->state(), SessionState::userInput);
        QTest::qWait(100); // the session's own steps for the return to the prompt run first

        // A command typed at the prompt makes the real send queue hold what follows until
        // the agent is back at its prompt: "Queued", and no check yet.
        send(QStringLiteral("/lost-command"));
        QTRY_VERIFY_WITH_TIMEOUT(session->terminalView()->currentScreenText().contains("> /lost-command"), 30000);
        monitor.report(SessionState::generating);
        QTRY_VERIFY(view.pendingEcho().entries.value(1).pickedUp);
        const int scheduledBefore = delays.scheduled;
        send(QStringLiteral("lost while busy"));
        QVERIFY(!session->heldTickets().isEmpty());
        ChatOwnerRowView *queued = view.pendingRows().value(2);
        QVERIFY(queued && queued->isQueued());
        QCOMPARE(queued->deliveryText(), QStringLiteral("Queued"));
        QCOMPARE(delays.scheduled, scheduledBefore);

        // Released at the prompt five seconds later: typed, and its 20 s count from then.
        clock = clock.addSecs(5);
        monitor.report(SessionState::userInput);
        QTRY_VERIFY_WITH_TIMEOUT(!queued->isQueued(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(session->terminalView()->currentScreenText().contains("> lost while busy"), 30000);
        QCOMPARE(delays.pending.last().first, CrownChatView::kDeliveryCheckDelayMs);
        clock = clock.addSecs(19);
        delays.runAll();
        QVERIFY(!queued->isUndelivered());
        clock = clock.addMSecs(1100);
        view.checkDelivery(clock);
        QVERIFY(queued->isUndelivered());
        // The picked-up texts are not marked.
        QVERIFY(!lost->isUndelivered());
        QVERIFY(!view.pendingRows().value(1)->isUndelivered());
        QCOMPARE(DiagProbe::eventsOfKind(QStringLiteral("chat_not_delivered")).size(), eventsBefore + 2);

        // A feed that starts over drops the pending rows; ids go on rising.
        view.clearRows();
        QVERIFY(view.pendingRows().isEmpty());
        send(QStringLiteral("after the reset"));
        QCOMPARE(view.pendingEcho().entries.size(), 1);
        QCOMPARE(view.pendingEcho().entries[0].id, 5);
        manager.closeSession(0);
    }

    // A message sent after the crown's agent ended is never typed, and the session says so
    // before it returns: the row is "Not delivered" at once, not after the 20 s check, and
    // "Send again" leaves it so.
    void sentAfterTheAgentEndedIsNotDeliveredAtOnce()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("chat-ended"));
        const QString transcript = dir + QStringLiteral("/conversation.jsonl");
        FakeCrown crown;
        QVERIFY(crown.start(dir, transcript));
        SessionManager &manager = crown.manager;
        Session *session = crown.session;
        QTRY_VERIFY_WITH_TIMEOUT(session->terminalView()->currentScreenText().contains("fake agent ready"), 30000);
        CrownChatView view(session, {});
        Delays delays;
        view.setScheduler([&delays](int ms, std::function<void()> work) {
            ++delays.scheduled;
            delays.pending.append({ms, std::move(work)});
        });
        crown.monitor->report(SessionState::exited);
        QTRY_COMPARE_WITH_TIMEOUT(session->state(), SessionState::exited, 30000);

        view.inputView()->setPlainText(QStringLiteral("anyone there"));
        QTest::keyClick(view.inputView(), Qt::Key_Return);
        ChatOwnerRowView *row = view.pendingRows().value(0);
        QVERIFY(row);
        QVERIFY(row->isUndelivered() && row->isResendShown());
        QVERIFY(view.pendingEcho().entries.value(0).undelivered);
        QCOMPARE(delays.scheduled, 0);

        row->resendButton()->click();
        QVERIFY(row->isUndelivered());
        QVERIFY(view.pendingEcho().entries.value(0).undelivered);
        QCOMPARE(delays.scheduled, 0);
        manager.closeSession(0);
    }
};

QRVN_TEST(CrownChatDeliveryTest)
} // namespace TestFile_CrownChatDeliveryTest

#include "CrownChatDeliveryTest.moc"
