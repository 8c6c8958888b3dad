#include "SessionManager.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "FakeAgentProvider.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace {
// A monitor that says the agent reports its prompt, so that texts wait for it.
class WaitingMonitor final : public AgentStateMonitor
{
public:
    StateHandler onStateChange() const override { return m_handler; }
    void setOnStateChange(StateHandler handler) override { m_handler = std::move(handler); }
    bool reportsPromptReadiness() const override { return true; }
    void feed(const QByteArray &) override {}
    void start(const QString &) override {}
    void stop() override {}

private:
    StateHandler m_handler;
};

struct Reads
{
    QList<double> times;
    QList<QByteArray> chunks;
    QByteArray all() const
    {
        QByteArray a;
        for (const QByteArray &c : chunks)
            a += c;
        return a;
    }
};

Reads readLog(const QString &path)
{
    Reads reads;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return reads;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty())
            continue;
        reads.times << o["t"].toDouble();
        reads.chunks << QByteArray::fromHex(o["bytes"].toString().toLatin1());
    }
    return reads;
}

struct BoxAgent
{
    SessionManager manager;
    QString log;
    QObject context;
    QList<qint64> failedTickets;
    Session *session = nullptr;

    BoxAgent(const QString &mode, bool waitForPrompt = false)
    {
        const QString dir = TestHome::makeDir("box-" + mode + QString::number(qintptr(this)));
        log = dir + "/reads.jsonl";
        auto agent = std::make_shared<FakeAgentProvider>();
        agent->launchCommand = QStringLiteral(QRVN_TEST_FIXTURES "/fake-input-box-agent.py");
        agent->launchEnv = {{"FAKE_BOX_LOG", log}, {"FAKE_BOX_MODE", mode}};
        agent->echoVerified = true;
        agent->oneWrite = true;
        if (waitForPrompt)
            agent->monitorFactory = [] { return std::make_unique<WaitingMonitor>(); };
        manager.setProjectDir(dir);
        NotificationCenter::defaultCenter().addObserver("QRVNSessionSendDidFail", &manager, &context,
                                                        [this](const Notification &n) {
                                                            failedTickets << n.userInfo.value("ticket").toLongLong();
                                                        });
        session = manager.createSession(agent, {});
    }
    bool ready() const { return session->terminalView()->currentScreenText().contains("fake agent ready"); }
};
}

class SessionWritePathTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Typed, seen in the box, Enter pressed separately after the echo settled, confirmed.
    void echoVerifiedTextReachesTheAgent()
    {
        BoxAgent box("echo");
        QTRY_VERIFY_WITH_TIMEOUT(box.ready(), 30000);
        const auto receipt = box.session->sendText("hello from the write path", true);
        QVERIFY(!receipt.held);
        QTRY_VERIFY_WITH_TIMEOUT(box.session->terminalView()->currentScreenText().contains("working..."), 30000);
        QVERIFY(box.session->terminalView()->currentScreenText().contains("> hello from the write path"));
        const Reads reads = readLog(box.log);
        QCOMPARE(reads.all(), QByteArray("hello from the write path\r"));
        const qsizetype enter = reads.chunks.indexOf("\r");
        QVERIFY2(enter > 0, "Enter arrived in its own write, after the text");
        QVERIFY(reads.times[enter] - reads.times[0] >= 0.15);
        QTest::qWait(300);
        QVERIFY(box.failedTickets.isEmpty());
    }

    // Carriage returns and other line breaks inside a text become line feeds in one
    // bracketed paste; nothing but the final Enter submits.
    void lineBreaksBecomeLineFeeds()
    {
        BoxAgent box("echo");
        QTRY_VERIFY_WITH_TIMEOUT(box.ready(), 30000);
        box.session->sendText(QString("one\r\ntwo\rthree\u2028four\u0085five"), true);
        QTRY_VERIFY_WITH_TIMEOUT(box.session->terminalView()->currentScreenText().contains("working..."), 30000);
        const QByteArray all = readLog(box.log).all();
        QCOMPARE(all, QByteArray("\x1b[200~one\ntwo\nthree\nfour\nfive\x1b[201~\r"));
    }

    // An agent whose box never shows the text: cleared three times, never submitted, and
    // the sender hears of the failure.
    void neverEchoedFails()
    {
        BoxAgent box("mute");
        QTRY_VERIFY_WITH_TIMEOUT(box.ready(), 30000);
        const auto receipt = box.session->sendText("lost text", true);
        QTRY_COMPARE_WITH_TIMEOUT(box.failedTickets, QList<qint64>{receipt.ticket}, 30000);
        const QByteArray all = readLog(box.log).all();
        QVERIFY(!all.contains('\r'));
        QCOMPARE(all.count("lost text"), 3);
        QVERIFY(all.endsWith(QByteArray(4, '\x15')));
    }

    // Texts held while the agent starts are reported failed when the agent ends first.
    void heldTextsOfAnEndedAgentFail()
    {
        BoxAgent box("echo", true);
        QTRY_VERIFY_WITH_TIMEOUT(box.ready(), 30000);
        const auto first = box.session->sendText("first", true);
        const auto second = box.session->sendText("second", true);
        QVERIFY(first.held && second.held);
        box.session->terminalView()->sendViewInput("\x04"); // the agent quits
        QTRY_COMPARE_WITH_TIMEOUT(box.session->state(), SessionState::exited, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(box.failedTickets, (QList<qint64>{first.ticket, second.ticket}), 30000);
        QVERIFY(box.session->terminalView()->isProcessRunning()); // its shell lives on
        QVERIFY(!readLog(box.log).all().contains("first"));
    }
};

QRVN_TEST(SessionWritePathTest)
#include "SessionWritePathTest.moc"
