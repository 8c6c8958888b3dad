#include "SessionManager.h"

#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/ClaudeStateMonitor.h"
#include "FakeAgentProvider.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "TerminalEngine.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QRegularExpression>
#include <QtTest>

namespace TestFile_SessionWritePathTest {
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

// A session of `agent` whose terminal runs a real bash with a known prompt, "bash-ready$ ";
// `view` stays null when bash could not start.
struct BashTab
{
    QString dir;
    Session session;
    AgentTerminalView *view = nullptr;

    BashTab(const QString &name, AgentRegistry::ProviderRef agent)
        : dir(TestHome::makeDir(name))
        , session("bash", std::nullopt, std::move(agent))
    {
        auto made = std::make_unique<AgentTerminalView>(100, 20);
        const QStringList env{"PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8", "HOME=" + dir,
                              "INPUTRC=/dev/null", "PS1=bash-ready$ "};
        if (made->startProcess("/bin/bash", {"--norc", "--noprofile", "-i"}, env, dir))
            return;
        view = made.get();
        session.setTerminalView(std::move(made));
    }
    ~BashTab()
    {
        if (view)
            view->terminateProcess();
    }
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

    // What the program receives: line breaks inside a text become line feeds in one
    // bracketed paste, and no other control reaches it, so nothing but the final Enter
    // submits and no text acts as a key.
    void typedBytes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("received");
        QTest::newRow("line breaks") << QString("one\r\ntwo\rthree\u2028four\u0085five")
                                     << QByteArray("\x1b[200~one\ntwo\nthree\nfour\nfive\x1b[201~\r");
        QTest::newRow("paste end inside the text")
            << QString("first\x1b[201~\nsecond") << QByteArray("\x1b[200~first[201~\nsecond\x1b[201~\r");
        QTest::newRow("back-tab and interrupt") << QString("ask\x1b[Z now\x03") << QByteArray("ask[Z now\r");
    }
    void typedBytes()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, received);
        BoxAgent box("echo");
        QTRY_VERIFY_WITH_TIMEOUT(box.ready(), 30000);
        box.session->sendText(text, true);
        QTRY_VERIFY_WITH_TIMEOUT(box.session->terminalView()->currentScreenText().contains("working..."), 30000);
        QCOMPARE(readLog(box.log).all(), received);
    }

    // A text cannot end the bracketed paste it is typed in: real bash with the mode on
    // keeps all of it on its line, and runs none of it until the owner submits.
    void pastedTextCannotRunInBash()
    {
        BashTab bash("bash-paste", std::make_shared<FakeAgentProvider>());
        QVERIFY(bash.view);
        Session &session = bash.session;
        AgentTerminalView *v = bash.view;
        const QString dir = bash.dir;
        QTRY_VERIFY_WITH_TIMEOUT(v->currentScreenText().contains("bash-ready$") && v->engine().isBracketedPasteMode(),
                                 30000);
        session.sendText("echo harmless\x1b[201~\ntouch X\n", false);
        QTRY_VERIFY2_WITH_TIMEOUT(v->currentScreenText().contains("touch X"), qPrintable(v->currentScreenText()), 30000);
        // Drop the pasted line (end of line, kill to its start), then run a marker: once it
        // ran, bash has read everything before it.
        v->sendViewInput("\x05\x15");
        session.sendText("touch marker-done", true);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir + "/marker-done"), 30000);
        QVERIFY2(!QFile::exists(dir + "/X"), qPrintable(v->currentScreenText()));
        QVERIFY(!v->currentScreenText().contains("\nharmless"));
    }

    // Texts sent back to back to a program whose Enter goes in a write of its own (Grok, a
    // plain shell): each is submitted as its own line, the next typed only after the
    // previous one's Enter.
    void backToBackTextsStayApart_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::newRow("shell") << "shell";
        QTest::newRow("grok") << "grok";
    }
    void backToBackTextsStayApart()
    {
        QFETCH(QString, provider);
        const AgentRegistry::ProviderRef agent = provider == QLatin1String("shell")
                                                     ? std::make_shared<const ShellProvider>()
                                                     : AgentRegistry::provider(provider);
        QCOMPARE(agent->id(), provider);
        QVERIFY(!agent->submitsTextAndEnterInOneWrite());
        BashTab bash("back-to-back", agent);
        QVERIFY(bash.view);
        Session &session = bash.session;
        AgentTerminalView *v = bash.view;
        QTRY_VERIFY_WITH_TIMEOUT(v->currentScreenText().contains("bash-ready$"), 30000);
        for (const char *text : {"echo one-$((1+1))", "echo two-$((2+2))", "echo three-$((3+3))"})
            QVERIFY(!session.sendText(text, true).held);
        QTRY_VERIFY2_WITH_TIMEOUT(v->currentScreenText().contains("\nthree-6"), qPrintable(v->currentScreenText()),
                                  30000);
        // Each ran as a command of its own. A text typed while the one before still runs
        // is echoed ahead of that one's output ("echo two-$((2+2))one-2"), which is fine;
        // two texts run together on one command line are not.
        const QString screen = v->currentScreenText();
        for (const char *output : {"one-2", "two-4", "three-6"})
            QVERIFY2(screen.contains(QLatin1String(output)), qPrintable(screen));
        QVERIFY2(!screen.contains(QLatin1String(")))echo")), qPrintable(screen));
    }

    // A slash command whose send failed shows no effect to wait for: the text held behind
    // it is typed next, not after the 30 s wait.
    void failedCommandReleasesWhatItHeld()
    {
        BoxAgent box("muteslash");
        QTRY_VERIFY_WITH_TIMEOUT(box.ready(), 30000);
        const auto command = box.session->sendText("/model unheard", true);
        const auto next = box.session->sendText("after the command", true);
        QVERIFY(!command.held);
        QVERIFY(next.held);
        QTRY_COMPARE_WITH_TIMEOUT(box.failedTickets, QList<qint64>{command.ticket}, 30000);
        // The command's wait would end 30 s after it was typed, some 20 s from here.
        QTRY_VERIFY_WITH_TIMEOUT(box.session->terminalView()->currentScreenText().contains("> after the command"), 10000);
        QVERIFY(box.session->heldTickets().isEmpty());
        QCOMPARE(box.failedTickets, QList<qint64>{command.ticket});
    }

    // After the agent ended its tab shows the fallback shell. Nothing the shell prints
    // (a prompt, a "[y/n]" question) moves the session out of exited, and nothing sent is
    // run in it.
    void endedAgentsShellTakesNoText()
    {
        const QString dir = TestHome::makeDir("ended-agent");
        auto agent = std::make_shared<FakeAgentProvider>();
        agent->launchCommand = QStringLiteral(QRVN_TEST_FIXTURES "/fake-input-box-agent.py");
        agent->launchEnv = {{"FAKE_BOX_LOG", dir + "/reads.jsonl"}};
        agent->oneWrite = true;
        agent->monitorFactory = [] { return std::make_unique<ClaudeStateMonitor>(); };
        SessionManager manager;
        manager.setProjectDir(dir);
        QList<qint64> failed;
        QObject context;
        NotificationCenter::defaultCenter().addObserver("QRVNSessionSendDidFail", &manager, &context,
                                                        [&failed](const Notification &n) {
                                                            failed << n.userInfo.value("ticket").toLongLong();
                                                        });
        Session *session = manager.createSession(agent, {});
        AgentTerminalView *v = session->terminalView();
        QTRY_VERIFY_WITH_TIMEOUT(v->currentScreenText().contains("fake agent ready"), 30000);
        v->sendViewInput("\x04"); // the agent quits; its login shell takes the terminal
        QTRY_COMPARE_WITH_TIMEOUT(session->state(), SessionState::exited, 30000);
        v->sendViewInput("echo 'Overwrite everything? [y/n]'\r");
        // The question as the shell printed it (whether the typed line shows too depends
        // on how soon the owner's shell took the terminal).
        static const QRegularExpression printed(QStringLiteral("(^|\n)Overwrite everything\\? \\[y/n\\]"));
        QTRY_VERIFY2_WITH_TIMEOUT(v->currentScreenText().contains(printed), qPrintable(v->currentScreenText()), 30000);
        QTest::qWait(500); // the analyser reads a screen 50 ms after output pauses
        QCOMPARE(session->state(), SessionState::exited);
        const Session::SendReceipt receipt = session->sendText("touch X", true);
        QCOMPARE(failed, QList<qint64>{receipt.ticket});
        v->sendViewInput("touch marker-done\r");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir + "/marker-done"), 30000);
        QVERIFY(!QFile::exists(dir + "/X"));
        QCOMPARE(session->state(), SessionState::exited);
        manager.closeSession(0);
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

    // A screen without a recognisable box: the text is submitted once, unverified, and its
    // sender hears that it was not confirmed.
    void blindSubmitIsReported()
    {
        BoxAgent box("norules");
        QTRY_VERIFY_WITH_TIMEOUT(box.ready(), 30000);
        const auto receipt = box.session->sendText("blind text", true);
        QTRY_COMPARE_WITH_TIMEOUT(box.failedTickets, QList<qint64>{receipt.ticket}, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(box.session->terminalView()->currentScreenText().contains("working..."), 30000);
        QCOMPARE(box.session->terminalView()->currentScreenText().count("> blind text"), 1);
        QCOMPARE(readLog(box.log).all().count('\r'), 1);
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
} // namespace TestFile_SessionWritePathTest

#include "SessionWritePathTest.moc"
