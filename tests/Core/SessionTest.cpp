/*
 * Drives Session objects through their life: naming, queued text, start-up, exit, remote links,
 * branch lookup and hiding. Most tests build a Fixture, push states in through FakeMonitor or
 * output in through receiveTerminalOutput, run the event loop with drainMainQueue, and then read
 * the session, the notifications kept by Posts or the trace file. Text sent to a session gets a
 * ticket and is either written or held until a state report or a deadline releases it. Tests that
 * need real input attach an AgentTerminalView, with a byte collector or a child process behind it.
 * The order of setup matters: clocks, trace ids and observers go in before the step they are to
 * catch.
 */
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Diagnostics/TerminalTrace.h"
#include "Host/HostMode.h"
#include "OpenFiles.h"
#include "Platform/NotificationCenter.h"
#include "Remote/HostClient.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionTabLabel.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QThreadPool>
#include <QtTest>

namespace TestFile_SessionTest {

namespace {
// Stands in for an agent's provider without starting a program. The id and the failure markers are
// plain fields, so a test can change them, as diagDetails does when it turns a live session's
// agent into "shell".
class TestProvider final : public AgentProvider
{
public:
    QString agentID = QStringLiteral("codex");
    QStringList markers;
    // Mutable because refreshLimits() is const in the interface, yet the tests have to count its
    // calls.
    mutable int refreshes = 0;
    QString id() const override { return agentID; }
    QString displayName() const override { return agentID; }
    QColor accentColor() const override { return Qt::white; }
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::asterisk; }
    QString binaryName() const override { return agentID; }
    QString resolveLaunchCommand(const QString &) const override { return {}; }
    // No monitor is made here; the tests hand a FakeMonitor to the Session constructor and keep a
    // pointer to it.
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override { return nullptr; }
    QStringList startupFailureMarkers() const override { return markers; }
    void refreshLimits() const override { ++refreshes; }
};

// A monitor that the test operates by hand. It reads nothing from the bytes it is fed, so a state
// changes just when the test calls report().
class FakeMonitor final : public AgentStateMonitor
{
public:
    bool promptReadiness = false;
    int resets = 0;
    QList<QByteArray> fed;
    StateHandler onStateChange() const override { return m_handler; }
    void setOnStateChange(StateHandler handler) override { m_handler = std::move(handler); }
    bool reportsPromptReadiness() const override { return promptReadiness; }
    void feed(const QByteArray &bytes) override { fed << bytes; }
    void start(const QString &) override {}
    void stop() override {}
    void reset() override { ++resets; }
    // Calls the session's handler directly on the caller's stack. Whatever the session puts off to
    // the event loop has not happened when this returns, so tests call drainMainQueue() before
    // checking it.
    void report(SessionState s) { m_handler(s); }

private:
    StateHandler m_handler;
};

// Writes down what a session asks of its manager, in call order, in place of the base class's
// relaying and saving. The remaining SessionManager behaviour stays in force, so registering and
// hiding sessions run the real code.
class RecordingManager final : public SessionManager
{
public:
    QList<std::pair<Session *, OrchestratorNotify::Event>> relayed;
    QList<double> autosaves;
    void notifyOrchestrator(Session *worker, const OrchestratorNotify::Event &event) override
    {
        relayed.append({worker, event});
    }
    void autosave(double delay) override { autosaves.append(delay); }
};

struct Fixture
{
    std::shared_ptr<TestProvider> provider = std::make_shared<TestProvider>();
    // Not owned: the session receives the monitor itself, so this pointer is good only while the
    // session lives.
    FakeMonitor *monitor = nullptr;
    std::unique_ptr<Session> session;

    explicit Fixture(QStringList markers = {})
    {
        // The markers are filled in before the session is built, so they are there even if its
        // constructor reads them.
        provider->markers = std::move(markers);
        auto m = std::make_unique<FakeMonitor>();
        monitor = m.get();
        session = std::make_unique<Session>(QStringLiteral("Yaga"), std::nullopt, provider, std::nullopt, std::move(m));
    }
};

// Every post of the session notifications, in order, with the object and the session.
struct Posts
{
    QObject context;
    QStringList names;
    QList<const void *> objects;
    QList<QVariantMap> infos;
    // Runs after the post has been added to the lists, so a callback can look at what else is true
    // at that very moment.
    std::function<void(const QString &)> onPost;
    Posts()
    {
        for (const QLatin1String name : {Session::sessionsDidChange, Session::sessionListDidChange,
                                         Session::sessionStateDidChange, Session::sessionSendQueueDidChange,
                                         Session::sessionSendDidFail}) {
            // The null object lets posts from different senders in. The lambda holds this object's
            // address, so a Posts must stay where it was built and not be copied or moved.
            NotificationCenter::defaultCenter().addObserver(name, nullptr, &context, [this](const Notification &n) {
                // One post adds one entry to each of the three lists. Tests rely on this to take
                // an index found in names and use it in infos.
                names << n.name;
                objects << n.object;
                infos << n.userInfo;
                if (onPost)
                    onPost(n.name);
            });
        }
    }
};

// Returns the part after " QUEUE " from the session's trace lines, in file order; the marker is 7
// characters long, hence the offset. A line ending in " QUEUE drain tickets=[1, 2]" gives "drain
// tickets=[1, 2]". A file that cannot be opened gives an empty list, so callers who expect no
// lines cannot tell the two apart.
QStringList queueTrace(const QUuid &id)
{
    QFile file(PTYTrace::logPath(id));
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n')) {
        const qsizetype at = line.indexOf(" QUEUE ");
        if (at >= 0)
            lines << line.mid(at + 7);
    }
    return lines;
}

// One pass may queue work for the next, so several are made. Nothing here waits: timers, child
// processes and background threads need a QTRY check or an explicit wait.
void drainMainQueue()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

bool git(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("git", args);
    // The exit code means something only once the process has finished, so the wait comes first. A
    // git that is not installed, takes over 30 seconds or exits with an error gives false.
    return p.waitForFinished(30000) && p.exitCode() == 0;
}
}

class SessionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before the other slots. The setting may already have been read by then, which is why
    // the trace tests still ask PTYTrace::isEnabled() and skip themselves.
    void initTestCase()
    {
        qputenv("QRVN_PTY_TRACE", "1");
    }

    void newSessionDefaults()
    {
        Fixture f;
        Session &s = *f.session;
        QCOMPARE(s.state(), SessionState::idle);
        QCOMPARE(s.model(), QString());
        QVERIFY(!s.limits());
        QCOMPARE(s.role(), SessionRole::plain);
        QCOMPARE(s.remoteLink(), RemoteLinkState::connecting());
        // remoteLink() has a value even on a local session; this accessor is the one that tells
        // whether the session is remote.
        QVERIFY(!s.remoteLinkIfRemote());
        QVERIFY(!s.effectiveWorkingDirectory());
        // Tickets count from 1, which leaves 0 free for text that was refused outright.
        QCOMPARE(s.sendText("first", true).ticket, 1);

        const QUuid given = QUuid::createUuid();
        Session withId("x", QString("/w"), f.provider, given, std::make_unique<FakeMonitor>());
        QCOMPARE(withId.id(), given);
        QCOMPARE(withId.effectiveWorkingDirectory(), std::optional<QString>("/w"));
        // The id is written in capitals and without braces, unlike the default form of
        // QUuid::toString().
        QCOMPARE(withId.diagDetails().value("session"), given.toString(QUuid::WithoutBraces).toUpper());
    }

    void cleanName_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("clean");
        QTest::newRow("plain") << "Yaga" << "Yaga";
        // "\r\n" is one break and becomes one space, not two. The Unicode line separator U+2028
        // counts as a break as well.
        QTest::newRow("line breaks") << "a\nb\r\nc\rd\u2028e" << "a b c d e";
        // Just the ESC character goes; "[2J" stays behind as ordinary text, which a terminal
        // prints instead of obeying.
        QTest::newRow("escape sequence") << "x\x1b[2Jy" << "x[2Jy";
        // U+009B is added as a QChar because the lone byte 0x9b in a literal would not be valid
        // UTF-8.
        QTest::newRow("del and c1") << QString("a\x7f") + QChar(0x9b) + "b" << "ab";
        QTest::newRow("bidi overrides") << QString("a") + QChar(0x202E) + "b" + QChar(0x2066) + "c" << "abc";
        QTest::newRow("tab dropped, emoji kept") << QString::fromUtf8("\tw\xf0\x9f\x91\x8d") << QString::fromUtf8("w\xf0\x9f\x91\x8d");
    }

    void cleanName()
    {
        QFETCH(QString, raw);
        QFETCH(QString, clean);
        QCOMPARE(Session::cleanName(raw), clean);
        Fixture f;
        f.session->setName(raw);
        QCOMPARE(f.session->name(), clean);
    }

    void diagDetails()
    {
        Fixture f;
        Session &s = *f.session;
        // Values that are not set leave their key out, so a new session reports just these three.
        QCOMPARE(s.diagDetails().keys(), QStringList({"agent", "role", "session"}));
        QCOMPARE(s.diagRole(), QString("plain"));
        // The settings pile up from here on, so each check shows which one wins: a role beats
        // having a parent, and the agent id "shell" beats even the orchestrator role.
        s.setParentOrchestratorId(QUuid::createUuid());
        QCOMPARE(s.diagRole(), QString("worker"));
        s.setRole(SessionRole::duty);
        QCOMPARE(s.diagRole(), QString("duty"));
        s.setRole(SessionRole::orchestrator);
        QCOMPARE(s.diagRole(), QString("crown"));
        f.provider->agentID = "shell";
        QCOMPARE(s.diagRole(), QString("shell"));

        s.setBranch(QString());
        s.setModel("opus");
        s.setRemote(RemoteSessionSpec{QUuid::createUuid(), "mini", "/src", "claude", "claude", "q-1"});
        // Host mode is global, so it is switched off again before the checks: a failing check
        // returns from the function at once and would leave it on for the tests that follow.
        HostMode::setActive(true);
        const Diag::Details d = s.diagDetails();
        HostMode::setActive(false);
        QVERIFY(!d.contains("branch"));
        QCOMPARE(d.value("model"), QString("opus"));
        QCOMPARE(d.value("remote"), QString("1"));
        QCOMPARE(d.value("host"), QString("1"));
        QCOMPARE(d.value("agent"), QString("shell"));
    }

    // Busy to prompt: limits refreshed at once, the prompt release, the start-up release,
    // and only then the state notification.
    void fromThinkingToThePrompt()
    {
        if (!PTYTrace::isEnabled())
            QSKIP("the terminal trace was switched off before this test could switch it on");
        Fixture f;
        Session &s = *f.session;
        Posts posts;
        QList<int> releasesAtPost;
        // Counts the release lines already in the trace at the moment of each state post. The
        // expected 0 and 2 show that both releases were written before the post for userInput went
        // out.
        posts.onPost = [&](const QString &name) {
            if (name == Session::sessionStateDidChange)
                releasesAtPost << queueTrace(s.id()).filter("release").size();
        };
        // The slash command is written at once with ticket 1, and the text behind it is held as
        // ticket 2. "/compact" and "C" then become tickets 3 and 4.
        QCOMPARE(s.sendText("/model opus", true), (Session::SendReceipt{1, false}));
        QCOMPARE(s.sendText("B", true), (Session::SendReceipt{2, true}));
        s.sendText("/compact", true);
        s.sendText("C", true);
        f.monitor->report(SessionState::thinking);
        drainMainQueue();
        QCOMPARE(f.provider->refreshes, 0);
        QVERIFY(s.lastBusyAt());
        QVERIFY(qAbs(s.lastBusyAt()->msecsTo(QDateTime::currentDateTimeUtc())) < 60000);

        // Begun after the texts are queued, so that the single userInput report below has both a
        // prompt release and a start-up release to make.
        s.beginStartupWait();
        f.monitor->report(SessionState::userInput);
        // Checked before the event loop runs: the refresh has to happen inside the report itself.
        QCOMPARE(f.provider->refreshes, 1);
        drainMainQueue();
        const QStringList releases = queueTrace(s.id()).filter("release");
        // The first release stops after ticket 3, because "/compact" is again a command that the
        // next text must wait behind. Ticket 4 goes out with the start-up release.
        QCOMPARE(releases, QStringList({"release reason=returned-to-prompt tickets=[2, 3]",
                                        "release reason=startup-ready state=userInput tickets=[4]"}));
        QCOMPARE(releasesAtPost, QList<int>({0, 2}));
        QCOMPARE(s.state(), SessionState::userInput);
    }

    void releasesByState()
    {
        Fixture f;
        Session &s = *f.session;
        s.beginStartupWait();
        s.sendText("held", true);
        Posts posts;
        // Neither needing attention nor being idle shows that the agent can take text, so ticket 1
        // must survive both reports without a queue post.
        for (SessionState st : {SessionState::needsAttention, SessionState::idle}) {
            f.monitor->report(st);
            drainMainQueue();
        }
        QCOMPARE(s.heldTickets(), QSet<qint64>({1}));
        QVERIFY(!posts.names.contains(Session::sessionSendQueueDidChange));
        // From idle to the prompt: no limits refresh, but the start-up wait ends.
        f.monitor->report(SessionState::userInput);
        drainMainQueue();
        QCOMPARE(f.provider->refreshes, 0);
        QVERIFY(s.heldTickets().isEmpty());
        QCOMPARE(posts.names.count(Session::sessionSendQueueDidChange), 1);
        // Three reports, three posts: needsAttention, idle and userInput.
        QCOMPARE(posts.names.count(Session::sessionStateDidChange), 3);
    }

    void exitDropsTheQueue()
    {
        Fixture f;
        Session &s = *f.session;
        s.beginStartupWait();
        s.sendText("a", true);
        s.sendText("b", true);
        Posts posts;
        f.monitor->report(SessionState::exited);
        drainMainQueue();
        QVERIFY(s.heldTickets().isEmpty());
        // Two dropped tickets still make one queue post, since the queue is emptied in one go.
        QCOMPARE(posts.names.count(Session::sessionSendQueueDidChange), 1);
        if (PTYTrace::isEnabled())
            QCOMPARE(queueTrace(s.id()).filter("drain"), QStringList({"drain tickets=[1, 2]"}));
        // Tickets go on after the exit; nothing is held or typed.
        QCOMPARE(s.sendText("c", true), (Session::SendReceipt{3, false}));
        // A second exit finds the queue empty and must not announce a change.
        f.monitor->report(SessionState::exited);
        drainMainQueue();
        QCOMPARE(posts.names.count(Session::sessionSendQueueDidChange), 1);
    }

    // Exited is final for the agent's lifetime: whatever its monitor still reports (a busy
    // time-out, shell text that reads as a question), the tab stays exited and takes no text.
    void exitedIsFinal_data()
    {
        QTest::addColumn<SessionState>("late");
        for (SessionState st : {SessionState::userInput, SessionState::needsAttention, SessionState::idle,
                                SessionState::generating})
            QTest::newRow(qPrintable(sessionStateRawValue(st))) << st;
    }
    // The view's input goes to a byte collector instead of a process, so text typed by mistake
    // would show up in typed. The observers are set up after the exit has been handled, so its own
    // state post is not counted. The refused text still gets a ticket, and the last post names it
    // so that the sender can match the failure.
    void exitedIsFinal()
    {
        QFETCH(SessionState, late);
        Fixture f;
        Session &s = *f.session;
        auto view = std::make_unique<AgentTerminalView>(80, 10);
        QByteArray typed;
        view->setRemoteInput([&typed](const QByteArray &bytes) { typed += bytes; });
        s.setTerminalView(std::move(view));
        f.monitor->report(SessionState::exited);
        drainMainQueue();
        Posts posts;
        f.monitor->report(late);
        drainMainQueue();
        QCOMPARE(s.state(), SessionState::exited);
        QVERIFY(!posts.names.contains(Session::sessionStateDidChange));
        const Session::SendReceipt receipt = s.sendText("touch X", true);
        QTest::qWait(400); // past the separate Enter
        QCOMPARE(typed, QByteArray());
        QCOMPARE(posts.infos.last().value("ticket").toLongLong(), receipt.ticket);
    }

    // What is typed keeps LF and TAB and loses every other control: no text can end a
    // bracketed paste early, press a key combination or interrupt the agent.
    void typableText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("typed");
        // Without its ESC the end marker is plain text, so a bracketed paste would not stop there
        // and "touch X" stays inside it.
        QTest::newRow("paste end marker") << "echo harmless\x1b[201~\ntouch X\n" << "echo harmless[201~\ntouch X\n";
        QTest::newRow("back-tab cycles a mode") << "go\x1b[Z on" << "go[Z on";
        // The literals are split because a hex escape takes as many hex digits as follow: "\x03b"
        // would be the single character 0x3b.
        QTest::newRow("interrupt and end of input") << "a\x03" "b\x04" "c\x1a" << "abc";
        QTest::newRow("tab, LF kept; DEL, VT, FF, BEL dropped") << "a\tb\nc\x7f\x0b\x0c\x07" "d" << "a\tb\ncd";
        QTest::newRow("C1 controls") << QString("x") + QChar(0x9B) + "2J" + QChar(0x90) + "y" << "x2Jy";
        // CR LF, CR, U+0085 and U+2028 each turn into one LF, so five digits end up on five lines.
        QTest::newRow("line breaks become LF") << QString("1\r\n2\r3") + QChar(0x85) + "4" + QChar(0x2028) + "5"
                                               << "1\n2\n3\n4\n5";
        // The skin tone stays with its emoji and the accent stays a separate combining character:
        // nothing is composed or split.
        QTest::newRow("clusters and CJK kept") << QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd e\xcc\x81 \xe5\x87\xbd")
                                               << QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd e\xcc\x81 \xe5\x87\xbd");
    }
    void typableText()
    {
        QFETCH(QString, text);
        QFETCH(QString, typed);
        QCOMPARE(Session::typableText(text), typed);
    }

    // A start-up wait that runs out types its texts only into an input box; a screen
    // without one (a first-run dialog, a login menu) would take them as a choice.
    void expiredStartupWaitTypesOnlyIntoABox_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("typed");
        // The input box in the second row is a "> " prompt between two of these horizontal rules;
        // the dialog row has a pointer sign but no rules.
        const QString rule(40, QChar(0x2500));
        QTest::newRow("first-run dialog") << QString("Choose the text style\r\n\u276F 1. Dark mode\r\n  2. Light mode")
                                          << false;
        QTest::newRow("input box") << "welcome\r\n" + rule + "\r\n> \r\n" + rule << true;
    }
    void expiredStartupWaitTypesOnlyIntoABox()
    {
        QFETCH(QString, screen);
        QFETCH(bool, typed);
        Fixture f;
        Session &s = *f.session;
        auto view = std::make_unique<AgentTerminalView>(80, 10);
        view->showText(screen.toUtf8());
        QByteArray bytes;
        view->setRemoteInput([&bytes](const QByteArray &b) { bytes += b; });
        s.setTerminalView(std::move(view));
        // The wait began 29.9 s ago.
        int calls = 0;
        // The first reading is 29.9 s in the past and later ones are the real time.
        // beginStartupWait() must therefore be the next call that reads the clock, and the test
        // need not sit through the whole wait.
        s.setClock([&calls] { return QDateTime::currentDateTimeUtc().addMSecs(calls++ == 0 ? -29900 : 0); });
        s.beginStartupWait();
        Posts posts;
        const Session::SendReceipt receipt = s.sendText("hello agent", true);
        QVERIFY(receipt.held);
        QTRY_VERIFY_WITH_TIMEOUT(s.heldTickets().isEmpty(), 20000);
        if (typed) {
            // The collector joins separate writes, so this holds whether or not Enter arrives
            // apart from the text.
            QTRY_COMPARE_WITH_TIMEOUT(bytes, QByteArray("hello agent\r"), 20000);
            QVERIFY(!posts.names.contains(Session::sessionSendDidFail));
        } else {
            QTest::qWait(400); // past the separate Enter
            QCOMPARE(bytes, QByteArray());
            QCOMPARE(posts.names.count(Session::sessionSendDidFail), 1);
            // The position of the failure in names picks the matching entry in infos, which must
            // carry the ticket that sendText returned.
            QCOMPARE(posts.infos.at(posts.names.indexOf(Session::sessionSendDidFail)).value("ticket").toLongLong(),
                     receipt.ticket);
        }
    }

    // The wait's timer can fire before the deadline the queue reads from the session's clock
    // (Qt rounds timers of 20 s and more to whole seconds). A text held behind a slash
    // command must still go out once that deadline passes, not stay held for good.
    void earlyWaitTimerArmsAgain()
    {
        Fixture f;
        Session &s = *f.session;
        auto view = std::make_unique<AgentTerminalView>(80, 10);
        QByteArray bytes;
        view->setRemoteInput([&bytes](const QByteArray &b) { bytes += b; });
        s.setTerminalView(std::move(view));
        // The command was written 29.5 s ago; from then on the session's clock runs a
        // second behind the timers, so the timer armed for the rest fires early by it.
        int calls = 0;
        // Stays 0 until the command has been recorded. Raised sooner, it would not change the
        // first reading, but the timer and the clock would not drift apart between the two sends.
        qint64 lagMs = 0;
        s.setClock([&calls, &lagMs] {
            return QDateTime::currentDateTimeUtc().addMSecs(calls++ == 0 ? -29500 : -lagMs);
        });
        // The command itself is not held; it takes the first clock reading and so counts as 29.5 s
        // old when the next text arrives.
        QCOMPARE(s.sendText("/model haiku", true).held, false);
        lagMs = 1000;
        const Session::SendReceipt held = s.sendText("hello agent", true);
        QVERIFY(held.held);
        QTRY_VERIFY_WITH_TIMEOUT(s.heldTickets().isEmpty(), 20000);
        // The slash command's own bytes come first in the collector, so just the end is compared.
        QTRY_VERIFY2_WITH_TIMEOUT(bytes.endsWith("hello agent\r"), bytes.constData(), 20000);
    }

    // A password typed while the terminal's echo is off reaches the program but never the
    // trace: the QUEUE and OUT lines keep only its size.
    void passwordStaysOutOfTheTrace()
    {
        if (!PTYTrace::isEnabled())
            QSKIP("the terminal trace was switched off before this test could switch it on");
        Fixture f;
        Session &s = *f.session;
        auto view = std::make_unique<AgentTerminalView>(80, 10);
        // Set before the process starts, so that its output lands in the same trace file as the
        // session's queue lines.
        view->setPtyTraceSessionID(s.id());
        const QStringList env{"PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8", "HOME=" + TestHome::path()};
        // Bash is named because read's -s and -p are not part of the POSIX shell. Printing the
        // length proves that the password arrived without putting it on the screen.
        QVERIFY(!view->startProcess("/bin/bash", {"--norc", "--noprofile", "-c",
                                                  "read -r -s -p 'Password: ' pw; echo; echo \"length=${#pw}\""},
                                    env, TestHome::path()));
        AgentTerminalView *v = view.get();
        s.setTerminalView(std::move(view));
        // Both conditions are needed: the prompt shows that the script is running, and echo must
        // be off before the text is sent, or it would be recorded like other text.
        QTRY_VERIFY_WITH_TIMEOUT(v->currentScreenText().contains("Password:") && v->isEchoOff(), 20000);
        s.sendText("hunter2-very-secret", true);
        QTRY_VERIFY2_WITH_TIMEOUT(v->currentScreenText().contains("length=19"), qPrintable(v->currentScreenText()),
                                  20000);
        QFile trace(PTYTrace::logPath(s.id()));
        QVERIFY(trace.open(QIODevice::ReadOnly));
        const QByteArray all = trace.readAll();
        QVERIFY2(!all.contains("hunter2"), all.constData());
        // "hunter2-very-secret" is 19 bytes, the same number the script prints; the Enter is not
        // part of this count.
        QVERIFY(all.contains("QUEUE write ticket=1 text=<echo off: 19 bytes not recorded>"));
    }

    // A session's trace file stayed open after the session was gone: each tab closed in a
    // long run kept a descriptor, until new terminals could not be opened.
    void releasedSessionsLetGoOfTheirTraces()
    {
        if (!PTYTrace::isEnabled())
            QSKIP("the terminal trace was switched off before this test could switch it on");
        std::vector<Fixture> fixtures(5);
        QStringList paths;
        for (Fixture &f : fixtures) {
            Session &s = *f.session;
            auto view = std::make_unique<AgentTerminalView>(80, 10);
            view->setPtyTraceSessionID(s.id());
            const QStringList env{"PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8", "HOME=" + TestHome::path()};
            // The sleep keeps the child running, so the sessions are released while their
            // terminals are still in use.
            QVERIFY(!view->startProcess("/bin/sh", {"-c", "echo traced-output; exec sleep 60"}, env, TestHome::path()));
            s.setTerminalView(std::move(view));
            s.sendText("hello", true);
            paths << PTYTrace::logPath(s.id());
        }
        for (const QString &path : std::as_const(paths)) {
            // One descriptor is expected for the file, although it takes both the queue lines and
            // the terminal's output.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path) && descriptorsOn(path) == 1, 20000);
            QFile trace(path);
            QVERIFY(trace.open(QIODevice::ReadOnly));
            // The file may still be growing, so each try goes back to the start and reads again.
            // The extra parentheses keep the comma from splitting the macro's arguments.
            QTRY_VERIFY_WITH_TIMEOUT((trace.seek(0), trace.readAll().contains("traced-output")), 20000);
        }
        for (Fixture &f : fixtures)
            f.session.reset();
        for (const QString &path : std::as_const(paths)) {
            // Checked without waiting: the descriptor has to be closed by the time the session's
            // destructor returns. The file itself stays on disk.
            QCOMPARE(descriptorsOn(path), 0);
            QVERIFY(QFile::exists(path));
        }
    }

    // The host name is drawn into the terminal: it is cleaned as tab names are, so a name
    // holding an escape sequence cannot clear the screen.
    void remoteNoticeCleansTheHostName()
    {
        Fixture f;
        Session &s = *f.session;
        s.setRemote(RemoteSessionSpec{QUuid::createUuid(), "mi\x1b[2J\x1b[Hni", "/src", "claude", "claude", "q-1"});
        s.setTerminalView(std::make_unique<AgentTerminalView>(120, 10));
        // This line is the witness: had the escape sequence in the name reached the terminal, the
        // screen would have been cleared and the text gone.
        s.terminalView()->showText("earlier output\r\n");
        s.noteRemoteProcessEnded(255);
        const QString screen = s.terminalView()->currentScreenText();
        QVERIFY2(screen.contains("earlier output"), qPrintable(screen));
        QVERIFY2(screen.contains("[quorvane] Disconnected from mi[2J[Hni"), qPrintable(screen));
    }

    // An idle report is a report: traced, reviewed, posted; the start-up scan stays open.
    void startupScanFollowsTheState()
    {
        Fixture open({"Session creation failed"});
        RecordingManager manager;
        open.session->setManager(&manager);
        Posts posts;
        open.monitor->report(SessionState::idle);
        drainMainQueue();
        QCOMPARE(posts.names, QStringList({Session::sessionStateDidChange, Session::sessionsDidChange}));
        // The post's object is the manager, while the session is named by its id in the info map.
        QCOMPARE(posts.objects.first(), static_cast<const void *>(&manager));
        QCOMPARE(posts.infos.first().value("sessionID").value<QUuid>(), open.session->id());

        const QString orchTrace = TestHome::makeDir("orch") + "/trace.log";
        qputenv("QRVN_ORCH_TRACE", orchTrace.toUtf8());
        // The marker is cut in two between chunks, so the scan must join what it has seen. The
        // third chunk holds it whole, yet just one relay and one trace line may come of it.
        open.session->receiveTerminalOutput("error: Session creat");
        open.session->receiveTerminalOutput("ion failed\r\n");
        open.session->receiveTerminalOutput("Session creation failed\r\n");
        drainMainQueue();
        // Unset after the event loop has run, since the line may be written from there, and before
        // the checks, which could end the test early.
        qunsetenv("QRVN_ORCH_TRACE");
        QCOMPARE(open.monitor->fed.size(), 3); // the monitor sees every chunk first
        QVERIFY(open.session->lastOutputAt());
        QCOMPARE(manager.relayed.size(), 1);
        QCOMPARE(manager.relayed.first().second,
                 OrchestratorNotify::Event::stalled(AgentStallDetector::Reason::sessionStart));
        QFile trace(orchTrace);
        QVERIFY(trace.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(trace.readAll()),
                 QString("[orch-notify] startup failure in Yaga: CLI reported Session creation failed\n"));

        // The counterpart: once the agent has reported that it is generating, the same words are
        // ordinary output. The manager is shared, so its count has to stay at 1.
        Fixture closed({"Session creation failed"});
        closed.session->setManager(&manager);
        closed.monitor->report(SessionState::generating);
        closed.session->receiveTerminalOutput("Session creation failed");
        drainMainQueue();
        QCOMPARE(manager.relayed.size(), 1);
    }

    // A text typed into the agent is shown back in its terminal: the words of the tool's
    // failure in a task ("fix the FS_PERMISSION_DENIED error") told the crown that its
    // worker never started. A text typed before the first output counts as well.
    void startupScanSkipsTheTypedText_data()
    {
        QTest::addColumn<bool>("outputFirst");
        QTest::newRow("typed before the first output") << false;
        QTest::newRow("typed after the first output") << true;
    }
    void startupScanSkipsTheTypedText()
    {
        QFETCH(bool, outputFirst);
        Fixture f({"Session creation failed", "FS_PERMISSION_DENIED"});
        RecordingManager manager;
        f.session->setManager(&manager);
        if (outputFirst)
            f.session->receiveTerminalOutput("grok> ");
        // There is no terminal in this test, so the next line plays the echo by feeding the same
        // words back as output.
        f.session->sendText("Fix the FS_PERMISSION_DENIED error in storage.ts", true);
        f.session->receiveTerminalOutput("Fix the FS_PERMISSION_DENIED error in storage.ts\r\n");
        drainMainQueue();
        // One of the two markers occurs in the typed text. No relay here, and one after the other
        // marker arrives, shows that the echo was skipped without closing the scan.
        QCOMPARE(manager.relayed.size(), 0);
        // The tool's own failure text is still a failure.
        f.session->receiveTerminalOutput("error: Session creation failed\r\n");
        drainMainQueue();
        QCOMPARE(manager.relayed.size(), 1);
        QCOMPARE(manager.relayed.first().second,
                 OrchestratorNotify::Event::stalled(AgentStallDetector::Reason::sessionStart));
    }

    void remoteProcessEnded_data()
    {
        QTest::addColumn<int>("code"); // -1: none
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("notice");
        // 255 and a missing code read as a lost connection, 75 as a detach and 0 as the agent's
        // own end. Another code, such as 1, is a failed start, and the notice quotes it.
        QTest::newRow("255") << 255 << "Offline" << "disconnected" << "Disconnected from mini";
        QTest::newRow("none") << -1 << "Offline" << "disconnected" << "Disconnected from mini";
        QTest::newRow("75") << 75 << "Offline" << "disconnected" << "Detached from mini";
        QTest::newRow("0") << 0 << "Ended" << "agent ended" << "The agent ended on mini";
        QTest::newRow("1") << 1 << "Offline" << "disconnected" << "Could not start on mini (exit 1)";
    }

    void remoteProcessEnded()
    {
        QFETCH(int, code);
        QFETCH(QString, label);
        QFETCH(QString, status);
        QFETCH(QString, notice);
        Fixture f;
        Session &s = *f.session;
        RecordingManager manager;
        s.setManager(&manager);
        s.setWorktreePath(QString("/w"));
        s.setRemote(RemoteSessionSpec{QUuid::createUuid(), "mini", "/src", "claude", "claude", "q-1"});
        s.setTerminalView(std::make_unique<AgentTerminalView>(120, 10));
        QCOMPARE(s.remoteDescription(), std::optional<QString>("Remote: mini:/src (connecting)"));
        // The worktree path "/w" was set above, but a remote session does not offer it as a local
        // working directory.
        QVERIFY(!s.effectiveWorkingDirectory());
        s.beginStartupWait();
        s.sendText("held", true);

        Posts posts;
        // The table uses -1 because its column is a plain int; here it becomes an empty optional.
        const std::optional<qint32> exit = code < 0 ? std::nullopt : std::optional<qint32>(code);
        s.noteRemoteProcessEnded(exit);
        QCOMPARE(s.exitCode(), exit);
        // No event loop has run since the call: state, queue, notice and posts must be complete
        // when noteRemoteProcessEnded() returns.
        QCOMPARE(s.state(), SessionState::exited);
        QVERIFY(s.isRemoteDisconnected());
        QVERIFY(s.heldTickets().isEmpty());
        QCOMPARE(SessionTabLabel::statusLabel(s.state(), false, s.remoteLinkIfRemote()), label);
        QCOMPARE(s.remoteDescription(), std::optional<QString>("Remote: mini:/src (" + status + ")"));
        QVERIFY2(s.terminalView()->currentScreenText().contains("[quorvane] " + notice),
                 qPrintable(s.terminalView()->currentScreenText()));
        // The dropped text's sender hears that it was never typed.
        QCOMPARE(posts.names, QStringList({Session::sessionSendDidFail, Session::sessionSendQueueDidChange,
                                           Session::sessionsDidChange, Session::sessionStateDidChange,
                                           Session::sessionsDidChange}));
        QCOMPARE(manager.autosaves, QList<double>({1.0}));

        // Reconnecting: connecting again, the monitor reset, idle, and a new start-up wait.
        f.monitor->promptReadiness = true;
        // Reconnecting is what lifts the exited state, which a monitor's report cannot do. The
        // text sent afterwards is held again, so a new start-up wait is in force.
        s.noteRemoteConnecting();
        QCOMPARE(s.remoteLink(), RemoteLinkState::connecting());
        QCOMPARE(f.monitor->resets, 1);
        QCOMPARE(s.state(), SessionState::idle);
        QVERIFY(s.sendText("wait", true).held);
    }

    void hostBoundLinkState()
    {
        Fixture f;
        Session &s = *f.session;
        // Held by pointer so that the test can destroy the link while the session is still bound
        // to it.
        auto link = std::make_unique<HostProjectLink>();
        HostClient client;
        link->setClient(&client);
        s.setHostBinding(HostSessionBinding{link.get()});
        client.setState(HostClient::State::connected);
        // A connected client is not enough; until the link has synced as well, the session counts
        // as connecting.
        QCOMPARE(s.remoteLinkIfRemote(), RemoteLinkState::connecting());
        link->setSynced(true);
        QCOMPARE(s.remoteLinkIfRemote(), RemoteLinkState::connected());
        client.setState(HostClient::State::versionMismatch);
        QCOMPARE(s.remoteLinkIfRemote(), RemoteLinkState::disconnected(RemoteExit::connectionLost()));
        client.setState(HostClient::State::connecting);
        QCOMPARE(s.remoteLinkIfRemote(), RemoteLinkState::connecting());
        QVERIFY(!s.isRemoteDisconnected());
        QVERIFY(!s.effectiveWorkingDirectory());
        // The binding must notice that its link is gone and report a lost connection rather than
        // follow the old pointer.
        link.reset();
        QCOMPARE(s.remoteLinkIfRemote(), RemoteLinkState::disconnected(RemoteExit::connectionLost()));
        // With the link gone nothing is sent and nothing is queued.
        Posts posts;
        // Ticket 0 marks the refusal: no number is used up and no failure is posted, unlike text
        // sent to an exited session.
        QCOMPARE(s.sendText("x", true), (Session::SendReceipt{0, false}));
        QVERIFY(posts.names.isEmpty());
    }

    // The branch comes from git in the background; the project folder stands in when the
    // session has no worktree.
    void branchLookupInARealRepository()
    {
        const QString repo = TestHome::makeDir("branch-repo");
        QVERIFY(git(repo, {"init", "-q", "-b", "feature/x"}));
        // The empty commit gives HEAD something to point at, which the later detach needs. Name
        // and mail are passed on the command line, so the machine's git settings do not matter.
        QVERIFY(git(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "one"}));

        RecordingManager manager;
        manager.setProjectDir(repo);
        Fixture f;
        // Taken out of the fixture, which would otherwise delete the session at the end of the
        // test while the manager still has it registered.
        Session *s = f.session.release();
        s->setManager(&manager);
        Posts posts;
        manager.registerSession(s, false, false);
        QCOMPARE(manager.activeSessionIndex(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(s->branch(), std::optional<QString>("feature/x"), 30000);
        QTRY_VERIFY(posts.names.count(Session::sessionListDidChange) == 2);
        QCOMPARE(posts.infos.at(posts.names.lastIndexOf(Session::sessionListDidChange)).value("sessionID").value<QUuid>(),
                 s->id());
        QCOMPARE(s->diagDetails().value("branch"), QString("feature/x"));

        // Same answer: nothing posted. Detached HEAD: no answer, the branch stays.
        const int before = posts.names.size();
        // This lookup may run before or after the checkout below. Either way nothing may be
        // posted: it finds the same branch or none.
        s->resolveBranch();
        QVERIFY(git(repo, {"checkout", "-q", "--detach"}));
        s->resolveBranch();
        // Waits for the lookups on the global thread pool; the drain that follows delivers what
        // they sent back to the main thread. Without both, the count could be compared too early.
        QThreadPool::globalInstance()->waitForDone();
        drainMainQueue();
        QCOMPARE(posts.names.size(), before);
        QCOMPARE(s->branch(), std::optional<QString>("feature/x"));
    }

    void hiddenSessionsComeBackWhenTheyNeedTheOwner()
    {
        RecordingManager manager;
        auto provider = std::make_shared<TestProvider>();
        auto *crown = new Session("crown", std::nullopt, provider, std::nullopt, std::make_unique<FakeMonitor>());
        crown->setRole(SessionRole::orchestrator);
        auto workerMonitor = std::make_unique<FakeMonitor>();
        FakeMonitor *monitor = workerMonitor.get();
        auto *worker = new Session("worker", std::nullopt, provider, std::nullopt, std::move(workerMonitor));
        // Makes the worker the crown's own, which is what decides below whether its exit is left
        // to the crown.
        worker->setParentOrchestratorId(crown->id());
        for (Session *s : {crown, worker})
            s->setManager(&manager);
        manager.registerSession(crown, true, false);
        // Registered hidden, and the active index checked below stays on the crown.
        manager.registerSession(worker, false, true);
        QVERIFY(worker->isDismissed());
        QCOMPARE(manager.activeSessionIndex(), 0);

        monitor->report(SessionState::exited); // a live crown takes it from here
        drainMainQueue();
        QVERIFY(worker->isDismissed());
        crown->setState(SessionState::exited);
        // The worker had already exited, but with the crown gone too, the repeated report must
        // bring it back.
        monitor->report(SessionState::exited);
        drainMainQueue();
        QVERIFY(!worker->isDismissed());

        // A live worker (exited is final) that needs the owner comes back too.
        worker->setDismissedAt(QDateTime::currentDateTimeUtc());
        // Set directly, because a monitor's report could not bring the worker out of exited.
        worker->setState(SessionState::idle);
        crown->setState(SessionState::idle);
        // The crown is alive again at this point, so unlike an exit, a need for attention shows
        // the worker even then.
        monitor->report(SessionState::needsAttention);
        drainMainQueue();
        QVERIFY(!worker->isDismissed());
    }

    void postChangeWithoutManager()
    {
        Fixture f;
        auto manager = std::make_unique<SessionManager>();
        f.session->setManager(manager.get());
        // The manager goes first, so the session must not use its old pointer: both posts below
        // carry a null object and the last one an empty info map.
        manager.reset();
        Posts posts;
        f.session->postChange(Session::sessionListDidChange);
        QCOMPARE(posts.names, QStringList({Session::sessionListDidChange, Session::sessionsDidChange}));
        QCOMPARE(posts.objects, QList<const void *>({nullptr, nullptr}));
        QVERIFY(posts.infos.last().isEmpty());
    }

    void sendTextWrites_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("submit");
        QTest::addColumn<bool>("bracketed");
        QTest::addColumn<bool>("oneWrite");
        QTest::addColumn<QList<QByteArray>>("writes");
        // Without the one-write flag Enter is a write of its own; with it, as in the next row,
        // "\r" is joined to the text.
        QTest::newRow("codex submit") << "hi" << true << false << false << QList<QByteArray>{"hi", "\r"};
        QTest::newRow("claude submit") << "hi" << true << false << true << QList<QByteArray>{"hi\r"};
        QTest::newRow("no submit") << "hi" << false << false << false << QList<QByteArray>{"hi"};
        // Enter comes after the paste's end marker; inside it, the agent would take it as part of
        // the text.
        QTest::newRow("two lines bracketed") << "a\nb" << true << true << true
                                             << QList<QByteArray>{"\x1b[200~a\nb\x1b[201~\r"};
        QTest::newRow("two lines, mode off") << "a\nb" << false << false << true << QList<QByteArray>{"a\nb"};
        // Bracketed mode alone does not add markers: a short single line goes out as it is,
        // encoded as UTF-8.
        QTest::newRow("one line, mode on") << QString::fromUtf8("caf\xc3\xa9") << false << true << true
                                           << QList<QByteArray>{"caf\xc3\xa9"};
        const QString longLine(5000, QLatin1Char('y'));
        // Length has the same effect as a line break: 5000 characters on one line are wrapped when
        // the mode is on, and sent bare when it is off.
        QTest::newRow("long line, mode on: one paste") << longLine << true << true << false
                                                       << QList<QByteArray>{"\x1b[200~" + longLine.toUtf8() + "\x1b[201~", "\r"};
        QTest::newRow("long line, mode off") << longLine << true << false << false
                                             << QList<QByteArray>{longLine.toUtf8(), "\r"};
    }

    void sendTextWrites()
    {
        QFETCH(QString, text);
        QFETCH(bool, submit);
        QFETCH(bool, bracketed);
        QFETCH(bool, oneWrite);
        QFETCH(QList<QByteArray>, writes);
        QCOMPARE(Session::sendTextWrites(text, submit, bracketed, oneWrite), writes);
    }

    // Text and, apart from it, Enter reach a real program on the session's terminal.
    void textReachesTheTerminal()
    {
        Fixture f;
        Session &s = *f.session;
        auto view = std::make_unique<AgentTerminalView>(80, 10);
        const QStringList env{"PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8", "HOME=" + TestHome::path()};
        // Raw mode keeps the terminal from turning CR into LF, so od sees the bytes as sent.
        // "ready" is printed after stty, so waiting for it ensures that the mode is set before
        // text is typed.
        QVERIFY(!view->startProcess("/bin/sh", {"-c", "stty raw -echo; echo ready; exec od -An -tx1 -v -w1"}, env,
                                    TestHome::path()));
        AgentTerminalView *v = view.get();
        s.setTerminalView(std::move(view));
        QTRY_VERIFY_WITH_TIMEOUT(v->currentScreenText().contains("ready"), 20000);
        QCOMPARE(s.sendText("ok", true), (Session::SendReceipt{1, false}));
        // od prints one byte per line, and simplified() joins the lines with spaces: "o", "k" and
        // CR read as 6f 6b 0d.
        QTRY_VERIFY2_WITH_TIMEOUT(v->currentScreenText().simplified().contains("6f 6b 0d"),
                                  qPrintable(v->currentScreenText()), 20000);
        // od would go on waiting for input, so the process is ended here.
        v->terminateProcess();
    }
};

QRVN_TEST(SessionTest)
} // namespace TestFile_SessionTest

#include "SessionTest.moc"
