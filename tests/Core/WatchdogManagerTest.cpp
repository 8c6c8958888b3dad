#include "Agent/Terminal/AgentTerminalView.h"
#include "FakeAgentProvider.h"
#include "FifoWait.h"
#include "FileSizeLimit.h"
#include "Platform/NotificationCenter.h"
#include "ProjectTrust.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WatchdogManager.h"
#include "WatchdogStore.h"

#include <QtTest>

#include <sys/stat.h>

namespace TestFile_WatchdogManagerTest {
namespace {
// Builds one rule as compact JSON with a new random id on each call. A null text or a negative
// period leaves its key out of the object, so a test can tell a missing key from an empty or zero
// one.
QByteArray rule(const QString &name, const QString &trigger, const QString &response, const QString &text = {},
                bool enabled = true, int seconds = -1)
{
    QJsonObject o{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                  {"name", name},
                  {"isEnabled", enabled},
                  {"trigger", trigger},
                  {"response", response}};
    // isNull, not isEmpty: an empty but non-null text is still written as a responseText key.
    if (!text.isNull())
        o.insert("responseText", text);
    // Zero is a real period that periodicRules relies on, so the value for "leave it out" has to
    // be negative.
    if (seconds >= 0)
        o.insert("periodSeconds", seconds);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Replaces the rule file, making its folder first. An empty list gives {"watchdogs": []}, a valid
// file without rules, which keeps the default rules out of a test. The file is closed when the
// function returns, so a manager built afterwards reads the complete content.
bool writeRules(const QString &path, const QList<QByteArray> &rules)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QByteArray joined;
    // The comma goes in front of each rule but the first: A and B become "A,B", and an empty list
    // stays empty.
    for (const QByteArray &r : rules)
        joined += (joined.isEmpty() ? "" : ",") + r;
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write("{\"watchdogs\": [" + joined + "]}") > 0;
}

// A file that cannot be opened reads as empty. That lets tests poll the agent's log before the
// agent has created it.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Everything the fake agent read from its terminal.
QByteArray received(const QString &log)
{
    QByteArray all;
    // Each log line is a JSON object whose "bytes" value is hex: "310d" adds "1\r". The blank
    // piece after the last newline, or a line only half written, parses to an empty object and
    // adds nothing, and the next poll reads the log again.
    for (const QByteArray &line : readAll(log).split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        all += QByteArray::fromHex(o.value("bytes").toString().toLatin1());
    }
    return all;
}

// A monitor whose confirmation-menu answer the test sets.
class MenuMonitor final : public AgentStateMonitor
{
public:
    // Static because the provider's factory creates the monitor and the test holds no pointer to
    // it. The value therefore outlives a test, and a test that sets it must set it back.
    static inline bool menuShown = false;
    StateHandler onStateChange() const override { return m_handler; }
    // The handler is kept but not called here, and feed ignores the terminal output, so this
    // monitor reports no state changes of its own. The states come from Window::setState.
    void setOnStateChange(StateHandler handler) override { m_handler = std::move(handler); }
    bool attentionIsConfirmMenu() const override { return menuShown; }
    void feed(const QByteArray &) override {}
    void start(const QString &) override {}
    void stop() override {}

private:
    StateHandler m_handler;
};

// A project window: a session manager with one fake agent in a real pty that records
// every byte it receives.
struct Window
{
    SessionManager manager;
    QString dir;
    QString log;
    // Borrowed from the session manager; Window does not delete it.
    Session *session = nullptr;

    explicit Window(bool menuMonitor = false)
    {
        dir = TestHome::makeDir(QStringLiteral("window"));
        log = dir + QStringLiteral("/reads.jsonl");
        // The provider gets its command, log path and monitor factory before createSession
        // receives it, so the session starts with all of them in place.
        auto agent = std::make_shared<FakeAgentProvider>();
        agent->launchCommand = QStringLiteral(QRVN_TEST_FIXTURES "/fake-input-box-agent.py");
        agent->launchEnv = {{"FAKE_BOX_LOG", log}};
        if (menuMonitor)
            agent->monitorFactory = [] { return std::make_unique<MenuMonitor>(); };
        manager.setProjectDir(dir);
        session = manager.createSession(agent, {});
    }
    // The agent starts in its own process, so tests poll this until its greeting is on the screen.
    // Text sent earlier could arrive before the agent records its input.
    bool ready() const { return session->terminalView()->currentScreenText().contains("fake agent ready"); }
    // Sets the state first and posts second, so an observer that looks at the session sees the new
    // state. The sender is this window's manager, which lets managers of other windows ignore the
    // post. Tests compare results right after this call and so count on delivery before post
    // returns.
    void setState(SessionState state)
    {
        session->setState(state);
        NotificationCenter::defaultCenter().post(Session::sessionStateDidChange, &manager);
    }
};

// Collects user notices while it lives. The notifier is one for the whole process and the
// destructor clears whichever is set, so keep one instance alive at a time. Tests declare it
// before the manager, so it outlives the manager that reports to it.
struct Notices
{
    QStringList titles;
    QStringList bodies;
    QStringList identifiers;
    Notices()
    {
        WatchdogManager::setUserNotifier([this](const QString &t, const QString &b, const QString &i) {
            titles << t;
            bodies << b;
            identifiers << i;
        });
    }
    ~Notices() { WatchdogManager::setUserNotifier({}); }
};

// "none" means the manager has heard of no earlier state. It is meant for the previous column
// only, as transitions dereferences the next state without a check.
std::optional<SessionState> stateNamed(const QString &name)
{
    return name == QLatin1String("none") ? std::nullopt : sessionStateFromRawValue(name);
}
}

// Tests that compare typed bytes make their own Window, because the agent's log keeps growing and
// would mix the input of several tests. The others share m_window to save the start of another
// agent.
class WatchdogManagerTest : public QObject
{
    Q_OBJECT
    std::unique_ptr<Window> m_window;

private Q_SLOTS:
    void initTestCase()
    {
        m_window = std::make_unique<Window>();
        QTRY_VERIFY_WITH_TIMEOUT(m_window->ready(), 30000);
    }
    // Ends the shared session here, not in the destructor of the test object, which may run much
    // later.
    void cleanupTestCase() { m_window.reset(); }

    // In this table needsAttention fires from generating, idle and no state at all, while
    // idleAfterWork fires only when userInput directly follows generating or thinking. The third
    // rule, "off", is disabled and so appears in no expected list.
    void transitions_data()
    {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QStringList>("fired");
        QTest::newRow("generating to needsAttention") << "generating" << "needsAttention" << QStringList{"NA"};
        QTest::newRow("idle to needsAttention") << "idle" << "needsAttention" << QStringList{"NA"};
        QTest::newRow("generating to userInput") << "generating" << "userInput" << QStringList{"IAW"};
        QTest::newRow("thinking to userInput") << "thinking" << "userInput" << QStringList{"IAW"};
        QTest::newRow("thinking to idle") << "thinking" << "idle" << QStringList{};
        QTest::newRow("generating to exited") << "generating" << "exited" << QStringList{};
        QTest::newRow("needsAttention to userInput") << "needsAttention" << "userInput" << QStringList{};
        QTest::newRow("idle to userInput") << "idle" << "userInput" << QStringList{};
        QTest::newRow("exited to userInput") << "exited" << "userInput" << QStringList{};
        QTest::newRow("none yet to needsAttention") << "none" << "needsAttention" << QStringList{"NA"};
        QTest::newRow("none yet to userInput") << "none" << "userInput" << QStringList{};
        QTest::newRow("none yet to idle: no change") << "none" << "idle" << QStringList{};
    }
    void transitions()
    {
        QFETCH(QString, previous);
        QFETCH(QString, next);
        QFETCH(QStringList, fired);
        QVERIFY(writeRules(WatchdogStore::globalPath(),
                           {rule("NA", "needsAttention", "notify"), rule("IAW", "idleAfterWork", "notify"),
                            rule("off", "needsAttention", "notify", {}, false)}));
        Notices notices;
        // A fresh window state: the manager has seen nothing yet.
        m_window->session->setState(stateNamed(previous).value_or(SessionState::idle));
        WatchdogManager watchdogs(&m_window->manager);
        // In the "none" rows nothing is posted here, so the next state is the first one the
        // manager hears of.
        if (const auto prev = stateNamed(previous))
            m_window->setState(*prev);
        // The step into the previous state can fire a rule itself: entering needsAttention raises
        // "NA". Dropping those titles leaves only the transition under test.
        notices.titles.clear();
        m_window->setState(*stateNamed(next));
        // A title is "Watchdog: " and the rule name, so cutting the first 10 characters of
        // "Watchdog: NA" leaves "NA".
        QStringList names;
        for (const QString &t : notices.titles)
            names << t.mid(QStringLiteral("Watchdog: ").size());
        QCOMPARE(names, fired);
        for (int i = 0; i < notices.titles.size(); ++i) {
            QCOMPARE(notices.bodies[i], QStringLiteral("Session \"%1\" triggered %2").arg(m_window->session->name(), names[i]));
            // The prefix "watchdog-" has 9 characters and the rest must parse as a UUID;
            // fromString returns a null one when it does not.
            QVERIFY(!QUuid::fromString(notices.identifiers[i].mid(9)).isNull());
            QVERIFY(notices.identifiers[i].startsWith(QStringLiteral("watchdog-")));
        }
    }

    // The step through generating makes the second needsAttention a new change, so the rule fires
    // twice. Both managers load the same global rule and report to the same notifier, so if the
    // other window's manager reacted too, the count would go above 2.
    void repeatedAttentionFiresAgainAndWindowsStayApart()
    {
        QVERIFY(writeRules(WatchdogStore::globalPath(), {rule("NA", "needsAttention", "notify")}));
        Notices notices;
        Window other;
        m_window->session->setState(SessionState::idle);
        WatchdogManager mine(&m_window->manager);
        WatchdogManager theirs(&other.manager);
        m_window->setState(SessionState::needsAttention);
        m_window->setState(SessionState::generating);
        m_window->setState(SessionState::needsAttention);
        QCOMPARE(notices.titles.size(), 2); // only this window's manager heard it
        QCOMPARE(notices.bodies.at(0), QStringLiteral("Session \"%1\" triggered NA").arg(m_window->session->name()));
    }

    void textIsTypedOnlyWhileTheAgentRuns()
    {
        QVERIFY(writeRules(WatchdogStore::globalPath(), {rule("say", "needsAttention", "sendText", "continue please")}));
        Window w;
        QTRY_VERIFY_WITH_TIMEOUT(w.ready(), 30000);
        WatchdogManager watchdogs(&w.manager);
        w.setState(SessionState::needsAttention);
        QTRY_COMPARE_WITH_TIMEOUT(received(w.log), QByteArray("continue please\r"), 30000);
        // The log line is compared only at its end, since the text before it names the rule and
        // session.
        QVERIFY(watchdogs.watchdogLog().last().text.endsWith(QStringLiteral(": sending text \"continue please\"")));

        // After the agent ended the tab may run its shell: nothing more is typed there.
        w.session->noteAgentEnded();
        // Going through idle makes needsAttention a change again. Without it the rule would not
        // fire and the check that nothing was typed would prove nothing.
        w.setState(SessionState::idle);
        w.setState(SessionState::needsAttention);
        QCOMPARE(watchdogs.watchdogLog().size(), 2); // the rule fired and logged
        // Bytes that must not come cannot be polled for, so the test gives them time to arrive and
        // then compares the whole log again.
        QTest::qWait(500);
        QCOMPARE(received(w.log), QByteArray("continue please\r"));
    }

    // "1" and Enter only where the agent shows its numbered confirmation menu.
    void autoAccept()
    {
        QVERIFY(writeRules(WatchdogStore::globalPath(), {rule("accept", "needsAttention", "autoAccept")}));
        Window w(true);
        QTRY_VERIFY_WITH_TIMEOUT(w.ready(), 30000);
        WatchdogManager watchdogs(&w.manager);
        // The session already uses a MenuMonitor, so this sets what the manager will be told at
        // the next firing.
        MenuMonitor::menuShown = false;
        w.setState(SessionState::needsAttention);
        // The skip is logged before setState returns, so no polling is needed here, unlike the
        // answer below.
        QVERIFY(watchdogs.watchdogLog().last().text.endsWith(QStringLiteral(": auto-accept skipped \u2014 not an agent confirm menu")));
        MenuMonitor::menuShown = true;
        // A failed check returns from the test at once; the guard still resets the shared flag for
        // the tests that follow.
        auto hidden = qScopeGuard([] { MenuMonitor::menuShown = false; });
        // Leaves needsAttention so that entering it again counts as a change.
        w.setState(SessionState::generating);
        w.setState(SessionState::needsAttention);
        QTRY_COMPARE_WITH_TIMEOUT(received(w.log), QByteArray("1\r"), 30000);
        QVERIFY(watchdogs.watchdogLog().last().text.endsWith(QStringLiteral(": auto-accepting (sending '1')")));
    }

    // The answer waits for the menu to settle, goes once however many rules fire, and
    // never to a menu the owner answered meanwhile.
    void autoAcceptAnswersOnce()
    {
        QVERIFY(writeRules(WatchdogStore::globalPath(),
                           {rule("accept", "needsAttention", "autoAccept"), rule("again", "needsAttention", "autoAccept")}));
        Window w(true);
        QTRY_VERIFY_WITH_TIMEOUT(w.ready(), 30000);
        WatchdogManager watchdogs(&w.manager);
        MenuMonitor::menuShown = true;
        auto hidden = qScopeGuard([] { MenuMonitor::menuShown = false; });
        // Counts both outcomes, as "auto-accepting" and "auto-accept skipped" contain the same
        // beginning.
        const auto decisions = [&watchdogs] {
            int n = 0;
            for (const WatchdogManager::LogLine &line : watchdogs.watchdogLog())
                n += line.text.contains(QStringLiteral(": auto-accept"));
            return n;
        };
        // Two rules and two entries into needsAttention make four firings, yet just one "1\r" may
        // be typed and one decision logged.
        w.setState(SessionState::needsAttention);
        w.setState(SessionState::generating);
        w.setState(SessionState::needsAttention);
        QTRY_COMPARE_WITH_TIMEOUT(received(w.log), QByteArray("1\r"), 30000);
        // Leaves time for a second answer to show up before the bytes are compared again.
        QTest::qWait(1500);
        QCOMPARE(received(w.log), QByteArray("1\r"));
        QCOMPARE(decisions(), 1); // what was typed, and nothing said of answers never sent

        // Answered by hand before the menu settled: nothing is typed after it.
        w.setState(SessionState::generating);
        w.setState(SessionState::needsAttention);
        w.setState(SessionState::generating);
        // The decision is made only after the settling time, so it is polled for. It is the second
        // one in the log, after the answer typed above.
        QTRY_COMPARE_WITH_TIMEOUT(decisions(), 2, 30000);
        QVERIFY(watchdogs.watchdogLog().last().text.endsWith(
            QStringLiteral(": auto-accept skipped \u2014 not an agent confirm menu")));
        QCOMPARE(received(w.log), QByteArray("1\r"));

        // Unticked while the menu settled: the rule answers nothing.
        w.setState(SessionState::needsAttention);
        for (const Watchdog &rule : watchdogs.watchdogs())
            watchdogs.toggleWatchdog(rule.id);
        // Both rules are now off while an answer is pending. The count of decisions must stay at
        // 2, so not even a skip is logged for it.
        QTest::qWait(1500);
        QCOMPARE(received(w.log), QByteArray("1\r"));
        QCOMPARE(decisions(), 2);
    }

    // Period 0 ticks every second, for every session or only the named one; a disabled
    // rule's timer stops.
    void periodicRules()
    {
        QVERIFY(writeRules(WatchdogStore::globalPath(), {rule("tick", "periodic", "notify", {}, true, 0)}));
        Notices notices;
        Window second;
        WatchdogManager watchdogs(&second.manager);
        // Added after the manager was built, so the ticks must also reach sessions that did not
        // exist when the timer started.
        second.manager.createSession(std::make_shared<FakeAgentProvider>(), {});
        QCOMPARE(second.manager.sessions().size(), 2);
        // Four notices are at least two full ticks with two sessions, which shows that the timer
        // repeats.
        QTRY_VERIFY_WITH_TIMEOUT(notices.titles.size() >= 4, 30000);
        QCOMPARE(notices.titles.size() % 2, 0); // both sessions at every tick
        watchdogs.toggleWatchdog(watchdogs.watchdogs().first().id);
        // Taken after the toggle, so a tick that came before it is included. The wait then covers
        // two further seconds in which a running timer would add notices.
        const qsizetype stopped = notices.titles.size();
        QTest::qWait(2500);
        QCOMPARE(notices.titles.size(), stopped);
    }

    void logKeepsTheNewest500()
    {
        QVERIFY(writeRules(WatchdogStore::globalPath(), {rule("n", "needsAttention", "notify")}));
        Notices notices;
        m_window->session->setState(SessionState::idle);
        WatchdogManager watchdogs(&m_window->manager);
        // Each round enters needsAttention twice, once before and once after idle, so 300 rounds
        // fire 600 times. The notifier sees all 600, while the log stops growing at 500.
        for (int i = 0; i < 300; ++i) {
            m_window->setState(SessionState::needsAttention);
            m_window->setState(SessionState::idle);
            m_window->setState(SessionState::needsAttention);
            m_window->setState(SessionState::generating);
        }
        QCOMPARE(notices.titles.size(), 600);
        QCOMPARE(watchdogs.watchdogLog().size(), 500);
    }

    // The owner's login shell runs the command: its profile is read, and the trimmed
    // output is typed with a carriage return (a lone one for no output).
    void commandOutputIsTyped_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("typed");
        for (const char *shell : {"/bin/bash", "/bin/dash"}) {
            // The command prints "  from-profile" and a newline, then "err" and a newline on
            // stderr. Both streams are typed as one text: trimming removes the outer blanks and
            // the last newline, the inner newline stays, and "\r" is added.
            QTest::addRow("%s: profile variable", shell) << shell << "printf '  %s\\n' \"$WATCHDOG_PROFILE_VAR\"; echo err >&2"
                                                     << QByteArray("from-profile\nerr\r");
            QTest::addRow("%s: no output", shell) << shell << "true" << QByteArray("\r");
        }
    }
    void commandOutputIsTyped()
    {
        QFETCH(QString, shell);
        QFETCH(QString, command);
        QFETCH(QByteArray, typed);
        // A login dash reads ~/.profile, and bash does so when there is no .bash_profile or
        // .bash_login. The variable is set nowhere else, so seeing its value proves that a login
        // shell ran the command.
        QFile profile(TestHome::path() + QStringLiteral("/.profile"));
        QVERIFY(profile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        profile.write("export WATCHDOG_PROFILE_VAR=from-profile\n");
        profile.close();
        // SHELL belongs to the whole process, so the old value is kept and put back at the end.
        const QByteArray oldShell = qgetenv("SHELL");
        qputenv("SHELL", shell.toUtf8());
        QVERIFY(writeRules(WatchdogStore::globalPath(), {rule("cmd", "needsAttention", "runCommand", command)}));
        Window w;
        QTRY_VERIFY_WITH_TIMEOUT(w.ready(), 30000);
        WatchdogManager watchdogs(&w.manager);
        w.setState(SessionState::needsAttention);
        QTRY_COMPARE_WITH_TIMEOUT(received(w.log), typed, 30000);
        qputenv("SHELL", oldShell);
    }

    // A project's own rules act only for the content the owner approved.
    void projectRulesWaitForApproval()
    {
        // With no global rules, the project's rule is the only one in the list and first() is sure
        // to be it.
        QVERIFY(writeRules(WatchdogStore::globalPath(), {}));
        const QString project = TestHome::makeDir(QStringLiteral("cloned"));
        const QString marker = project + QStringLiteral("/ran");
        const QString file = WatchdogStore::projectPath(project);
        // The command leaves a file behind, so whether it ran can be checked without looking at
        // the terminal or the log.
        QVERIFY(writeRules(file, {rule("tick", "periodic", "runCommand", "echo x >> '" + marker + "'", true, 0)}));
        WatchdogManager watchdogs(&m_window->manager);
        watchdogs.loadForProject(project);
        QCOMPARE(watchdogs.watchdogs().size(), 1);
        QVERIFY(watchdogs.isAwaitingApproval(watchdogs.watchdogs().first()));
        QTest::qWait(2500); // two ticks of the one-second timer
        QVERIFY(!QFileInfo::exists(marker));

        watchdogs.approveProjectRules();
        QVERIFY(!watchdogs.isAwaitingApproval(watchdogs.watchdogs().first()));
        // The rule starts to act without another load: approval alone is enough for its next tick.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), 30000);

        // Any change to the file needs a new approval, even before the window reloads.
        QFile f(file);
        // A trailing newline does not change what the JSON means, yet it ends the approval,
        // because that is tied to the file's content and not to the decoded rules.
        QVERIFY(f.open(QIODevice::Append));
        f.write("\n");
        f.close();
        QVERIFY(watchdogs.isAwaitingApproval(watchdogs.watchdogs().first()));
        // A command started just before the file changed may still be running. The wait lets it
        // finish before the marker is removed, so a marker found after the next wait could only
        // come from a new run.
        QTest::qWait(1500);
        QFile::remove(marker);
        QTest::qWait(2500);
        QVERIFY(!QFileInfo::exists(marker));
    }

    void toggling()
    {
        // A global toggle writes the global file only: no project file appears.
        QVERIFY(writeRules(WatchdogStore::globalPath(), {rule("a", "needsAttention", "notify"), rule("b", "idleAfterWork", "notify")}));
        const QString project = TestHome::makeDir(QStringLiteral("toggle"));
        WatchdogManager watchdogs(&m_window->manager);
        watchdogs.loadForProject(project);
        // Declared before context, so the counter still exists when context is destroyed.
        int posted = 0;
        QObject context;
        NotificationCenter::defaultCenter().addObserver(WatchdogManager::watchdogsDidChange, nullptr, &context,
                                                        [&posted](const Notification &) { ++posted; });
        // Meanwhile rule b was switched off by hand: the toggle of a keeps that.
        QByteArray onDisk = readAll(WatchdogStore::globalPath());
        // QJsonObject writes its keys sorted, so isEnabled stands before name. The search
        // therefore goes back from b's name to the brace that opens the rule and finds b's own
        // isEnabled from there; the 16 replaced characters are the length of "isEnabled":true.
        const qsizetype bAt = onDisk.lastIndexOf('{', onDisk.indexOf("\"name\":\"b\""));
        onDisk.replace(onDisk.indexOf("\"isEnabled\":true", bAt), 16, "\"isEnabled\":false");
        QFile g(WatchdogStore::globalPath());
        QVERIFY(g.open(QIODevice::WriteOnly | QIODevice::Truncate));
        g.write(onDisk);
        g.close();
        watchdogs.toggleWatchdog(watchdogs.watchdogs().first().id);
        QCOMPARE(posted, 1);
        QVERIFY(!watchdogs.watchdogs().first().isEnabled);
        // Rule a is off through the toggle and rule b through the edit on disk. Had the toggle
        // saved the list in memory, where b was still on, the edit would be lost.
        const auto reread = WatchdogStore::load(WatchdogStore::globalPath(), WatchdogScope::global);
        QVERIFY(reread);
        QCOMPARE(reread->at(0).isEnabled, false);
        QCOMPARE(reread->at(1).isEnabled, false);
        QVERIFY(!QFileInfo::exists(WatchdogStore::projectPath(project)));

        // An unknown id changes nothing and posts nothing.
        watchdogs.toggleWatchdog(QUuid::createUuid());
        QCOMPARE(posted, 1);

        // A file that cannot be written (a full disk) stays as it was, the rule keeps its
        // state, and the log says why nothing changed.
        const QByteArray beforeFull = readAll(WatchdogStore::globalPath());
        {
            // The block ends the limit before the steps below, which write more than 16 bytes to
            // the same file.
            const FileSizeLimit full(16);
            QVERIFY(full.set);
            watchdogs.toggleWatchdog(watchdogs.watchdogs().first().id);
        }
        QCOMPARE(readAll(WatchdogStore::globalPath()), beforeFull);
        QVERIFY(!watchdogs.watchdogs().first().isEnabled);
        QCOMPARE(posted, 1);
        QVERIFY(!watchdogs.watchdogLog().isEmpty());
        QVERIFY2(watchdogs.watchdogLog().last().text.contains(QStringLiteral("toggle refused: could not write")),
                 qPrintable(watchdogs.watchdogLog().last().text));

        // A file that does not decode is never written over; the toggle is refused.
        QVERIFY(g.open(QIODevice::WriteOnly | QIODevice::Truncate));
        g.write("{\"watchdogs\": [ broken");
        g.close();
        watchdogs.toggleWatchdog(watchdogs.watchdogs().first().id);
        QCOMPARE(readAll(WatchdogStore::globalPath()), QByteArray("{\"watchdogs\": [ broken"));
        // The rule was already off, and a refused toggle must leave it off in memory as well, so
        // that the list and the file do not drift apart.
        QVERIFY(!watchdogs.watchdogs().first().isEnabled);
        QVERIFY(watchdogs.watchdogLog().last().text.contains(QStringLiteral("toggle refused")));
        QCOMPARE(posted, 1);

        // Loading falls back to the defaults for this load and still leaves the file alone.
        watchdogs.loadForProject(project);
        QCOMPARE(watchdogs.watchdogs().size(), 2);
        QCOMPARE(watchdogs.watchdogs().at(1).name, QStringLiteral("Notify on finish"));
        QCOMPARE(readAll(WatchdogStore::globalPath()), QByteArray("{\"watchdogs\": [ broken"));
    }

    void approvedProjectRuleStaysApprovedAfterItsToggle()
    {
        QVERIFY(writeRules(WatchdogStore::globalPath(), {}));
        const QString project = TestHome::makeDir(QStringLiteral("approved"));
        QVERIFY(writeRules(WatchdogStore::projectPath(project), {rule("p", "needsAttention", "notify")}));
        // Approved before the load, so the rule is active from the start and the toggle is the
        // only thing that can end the approval.
        QVERIFY(ProjectTrust::approveFile(WatchdogStore::projectPath(project)));
        WatchdogManager watchdogs(&m_window->manager);
        watchdogs.loadForProject(project);
        watchdogs.toggleWatchdog(watchdogs.watchdogs().first().id);
        // The toggle rewrites the project file, and changed content normally needs a new approval.
        // Here the owner made the change through the manager, so the approval has to carry over to
        // the new content.
        QVERIFY(!WatchdogStore::load(WatchdogStore::projectPath(project), WatchdogScope::project)->first().isEnabled);
        QVERIFY(!watchdogs.isAwaitingApproval(watchdogs.watchdogs().first()));
    }

    // The approval question lists the rules as the window loaded them; a file that changed
    // since (a merge, a pull) must not be approved with them, unseen, nor may rules the
    // window still holds act on the approval of other content.
    void approvalHoldsToTheRulesShown_data()
    {
        QTest::addColumn<bool>("approvedBefore"); // the rules in hand had been approved
        QTest::newRow("changed while awaiting approval") << false;
        QTest::newRow("changed back to approved content") << true;
    }
    void approvalHoldsToTheRulesShown()
    {
        QFETCH(bool, approvedBefore);
        QVERIFY(writeRules(WatchdogStore::globalPath(), {}));
        const QString project = TestHome::makeDir(approvedBefore ? QStringLiteral("reverted") : QStringLiteral("merged"));
        const QString file = WatchdogStore::projectPath(project);
        QVERIFY(writeRules(file, {rule("shown", "needsAttention", "notify")}));
        const QByteArray shown = readAll(file);
        const QByteArray unseen = "{\"watchdogs\": [" + rule("unseen", "periodic", "runCommand", "true", true, 1) + "]}";
        // Succeeds only when all bytes were accepted. The file is closed on return, so the next
        // check sees the new content.
        const auto replace = [&file](const QByteArray &content) {
            QFile f(file);
            return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
        };
        WatchdogManager watchdogs(&m_window->manager);
        if (approvedBefore) {
            // "shown" was approved; the window loaded "unseen"; the file went back to "shown".
            QVERIFY(ProjectTrust::approveFile(file));
            QVERIFY(replace(unseen));
            watchdogs.loadForProject(project);
            QVERIFY(replace(shown));
            // The file on disk is approved while the window holds "unseen". Asking only whether
            // the file is approved would let that rule act, so the approval must also match the
            // content that was loaded.
            QVERIFY(ProjectTrust::isFileApproved(file));
            QCOMPARE(watchdogs.watchdogs().first().name, QString("unseen"));
        } else {
            // The window shows "shown" awaiting approval; the file now holds "unseen".
            watchdogs.loadForProject(project);
            QCOMPARE(watchdogs.watchdogs().first().name, QString("shown"));
            QVERIFY(replace(unseen));
            // Approving must notice that the file no longer holds what was loaded. It then records
            // no approval and loads the new rules, so that the owner can be asked about those.
            watchdogs.approveProjectRules();
            QVERIFY(!ProjectTrust::isFileApproved(file));
            QCOMPARE(watchdogs.watchdogs().first().name, QString("unseen"));
        }
        // Both rows end alike: the window holds the single rule "unseen", and it may not act yet.
        QCOMPARE(watchdogs.watchdogs().size(), 1);
        QVERIFY(watchdogs.isAwaitingApproval(watchdogs.watchdogs().first()));
    }

    // A project's watchdogs.json is the repository's: a clone or a merged branch may make
    // it a link to a FIFO (or to /dev/zero). Opening the project, and every later state
    // change that asks whether the rules are still approved, must not block on it.
    void projectFileThatIsNoFile()
    {
        QVERIFY(writeRules(WatchdogStore::globalPath(), {}));
        const QString project = TestHome::makeDir(QStringLiteral("fifo-project"));
        const QString file = WatchdogStore::projectPath(project);
        const QString fifo = project + QStringLiteral("/pipe");
        // Nobody opens the pipe for writing, and a plain open for reading waits until somebody
        // does. That is the hang this test looks for.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QVERIFY(QFile::link(fifo, file));
        Notices notices;
        m_window->session->setState(SessionState::idle);
        WatchdogManager watchdogs(&m_window->manager);
        QVERIFY2(FifoWait::returnsHereWithin([&] { watchdogs.loadForProject(project); }, {fifo}),
                 "opening the project blocked on the FIFO");
        QVERIFY(watchdogs.watchdogs().isEmpty());

        // Approved rules, then the file becomes the link.
        QVERIFY(QFile::remove(file));
        QVERIFY(writeRules(file, {rule("p", "needsAttention", "notify")}));
        QVERIFY(ProjectTrust::approveFile(file));
        // The rule has to be loaded and approved from a regular file first. Only then does the
        // state change below reach the approval check with the link in place.
        watchdogs.loadForProject(project);
        QCOMPARE(watchdogs.watchdogs().size(), 1);
        QVERIFY(QFile::remove(file));
        QVERIFY(QFile::link(fifo, file));
        QVERIFY2(FifoWait::returnsHereWithin([&] { m_window->setState(SessionState::needsAttention); }, {fifo}),
                 "a state change blocked on the FIFO");
        // The link cannot be read, so its content cannot match the approval: the rule counts as
        // awaiting approval and does not fire.
        QVERIFY(notices.titles.isEmpty());
        QVERIFY(watchdogs.isAwaitingApproval(watchdogs.watchdogs().first()));
    }

    // The system log gets rule, session and sizes only; the window's lines are cut.
    void logMirrorCarriesNoText()
    {
        // 13 characters and 300 more make the 313 bytes expected in the mirrored line, and more
        // than the 200 characters a line in the window may have.
        const QString secret = QStringLiteral("typed-secret-") + QString(300, QLatin1Char('x'));
        QVERIFY(writeRules(WatchdogStore::globalPath(), {rule("say", "needsAttention", "sendText", secret)}));
        qputenv("QRVN_LOG_STDERR", "1");
        m_window->session->setState(SessionState::idle);
        WatchdogManager watchdogs(&m_window->manager);
        QTemporaryFile capture;
        QVERIFY(capture.open());
        // Flushed before descriptor 2 is redirected, so earlier output does not land in the
        // capture, and again before it is restored, so the mirrored line does.
        std::fflush(stderr);
        const int saved = ::dup(2);
        ::dup2(capture.handle(), 2);
        m_window->setState(SessionState::needsAttention);
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        qunsetenv("QRVN_LOG_STDERR");
        // Read through a second QFile, which starts at the beginning; the capture's own descriptor
        // stands at the end of what was written.
        const QByteArray mirrored = readAll(capture.fileName());
        QVERIFY2(mirrored.contains("[Watchdog] [say]") && mirrored.contains("(313 bytes)"), mirrored.constData());
        QVERIFY(!mirrored.contains("typed-secret"));
        const QString line = watchdogs.watchdogLog().last().text;
        QVERIFY2(line.startsWith(QStringLiteral("[say] ")) && line.size() <= 200, qPrintable(line));
    }
};

QRVN_TEST(WatchdogManagerTest)
} // namespace TestFile_WatchdogManagerTest

#include "WatchdogManagerTest.moc"
