/*
 * Drives the auth-stall coordinator with fake agents, a settable clock and hand-run timers, so
 * that waits of seconds can be checked exactly. A test builds a Rig, adds tabs to its two windows,
 * then reports stalls and live replies straight to the coordinator. It checks the results in the
 * coordinator's book, the session marks, the recorded notices and the bytes typed into each tab.
 * Two kinds of time are in play: notices and polling run on the manual timers, while typed text is
 * finished by the real event loop and is awaited with QTRY macros.
 */
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Watchers/AuthRevival.h"
#include "Agent/Watchers/StallReporting.h"
#include "Agent/Watchers/UsageWatching.h"
#include "AuthStallCoordinator.h"
#include "FakeAgentProvider.h"
#include "../Agent/ManualScheduler.h"
#include "OrchestrationTestHosts.h"
#include "Platform/UserDefaults.h"
#include "Session.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_AuthStallCoordinatorTest {
namespace {
// Stall times, credential times and the rig's clock are all offsets from this fixed moment, so no
// result depends on the real date.
const QDateTime T0 = QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);

class StateMonitor final : public AgentStateMonitor
{
public:
    StateHandler onStateChange() const override { return m_handler; }
    void setOnStateChange(StateHandler handler) override { m_handler = std::move(handler); }
    void feed(const QByteArray &) override {}
    void start(const QString &) override {}
    void stop() override {}
    // Calls the handler without a check, and an empty std::function throws when called, so a
    // handler must have been set before a test reports a state.
    void report(SessionState s) { m_handler(s); }

private:
    StateHandler m_handler;
};

// Both handlers are dropped: stalls never come from this watcher, the tests hand them to the
// coordinator themselves. What remains to observe is how often the gate was re-armed.
class GateWatcher final : public UsageWatching, public StallReporting
{
public:
    int rearms = 0;
    void stop() override {}
    StallHandler onStall() const override { return {}; }
    void setOnStall(StallHandler) override {}
    AliveHandler onAlive() const override { return {}; }
    void setOnAlive(AliveHandler) override {}
    void rearmStallGate() override { ++rearms; }
};

// An agent of one of the three kinds whose watcher only counts re-armings.
class StallingProvider final : public AgentProvider
{
public:
    explicit StallingProvider(QString id) : m_id(std::move(id)) {}
    // Points to the watcher made last, which the caller of makeUsageWatcher() owns. It is mutable
    // because that method is const. Rig::add() gives each tab its own provider, so the pointer
    // belongs to that tab.
    mutable GateWatcher *watcher = nullptr;
    QString id() const override { return m_id; }
    QString displayName() const override { return m_id; }
    QColor accentColor() const override { return Qt::white; }
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::bolt; }
    QString binaryName() const override { return m_id; }
    QString resolveLaunchCommand(const QString &) const override { return {}; }
    // Nothing is made here because Rig::add() passes its own monitor to the Session constructor
    // and keeps a pointer to it.
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override { return nullptr; }
    std::unique_ptr<UsageWatching> makeUsageWatcher(const QString &, const QUuid &, const std::optional<QString> &,
                                                    const std::optional<QString> &,
                                                    std::function<void(const UsageSnapshot &)>) const override
    {
        auto made = std::make_unique<GateWatcher>();
        // The raw pointer has to be taken before ownership leaves with the return value.
        watcher = made.get();
        return made;
    }

private:
    QString m_id;
};

// Stands for the login state of one agent. It reports no stamp until Rig::setCredentials() gives
// it one, and counts reads so that a test can tell that a poll took place even when nothing was
// revived.
class Stamper final : public AuthTokenStamping
{
public:
    std::optional<AuthTokenStamp> value;
    mutable int reads = 0;
    std::optional<AuthTokenStamp> stamp() const override
    {
        ++reads;
        return value;
    }
};

// Pointers into one tab's parts, none of them owned here, plus the bytes the coordinator typed
// into its terminal.
struct Tab
{
    Session *session = nullptr;
    StateMonitor *monitor = nullptr;
    GateWatcher *watcher = nullptr;
    QByteArray typed;
};

// Hosts with sessions, the coordinator on a hand-driven clock and timers, and the notices
// it sends.
struct Rig
{
    // The timers and the clock below move separately: advance() fires timers but leaves `now`
    // alone. A test that cares about the time of a revival must set `now` before it advances.
    ManualScheduler timers;
    QDateTime now = T0;
    // Shared pointers, because the coordinator gets the same objects and the rig changes their
    // values later.
    std::map<StallAgent, std::shared_ptr<Stamper>> stampers{{StallAgent::claude, std::make_shared<Stamper>()},
                                                            {StallAgent::codex, std::make_shared<Stamper>()},
                                                            {StallAgent::grok, std::make_shared<Stamper>()}};
    struct Notice
    {
        QString title, body, identifier;
    };
    QList<Notice> notices;
    RecordingHost window1, window2;
    InstalledWindows installed{{&window1, &window2}};
    // Declared after the timers, the clock, the notices and the windows, so it is destroyed before
    // them and its callbacks cannot reach members that are already gone.
    std::unique_ptr<AuthStallCoordinator> coordinator;
    // A list keeps its elements in place as it grows. The tests and the terminal input callbacks
    // hold references to tabs, which a vector would break when it reallocates.
    std::list<Tab> tabs;

    Rig()
    {
        AuthStallCoordinator::Dependencies d;
        for (const auto &[agent, stamper] : stampers)
            d.stampers[agent] = stamper;
        // The callbacks capture `this`, so a Rig must stay where it was built and must not be
        // copied or moved.
        d.now = [this] { return now; };
        d.scheduler = timers.scheduler();
        d.notify = [this](const QString &t, const QString &b, const QString &i) { notices.append({t, b, i}); };
        d.sessions = &OrchestrationHosts::allSessions;
        coordinator = std::make_unique<AuthStallCoordinator>(d);
        AuthStallCoordinator::setShared(coordinator.get());
        // Clears a value left by an earlier test, so revival starts from its default. A test that
        // wants another value must therefore write it after building the Rig.
        UserDefaults::standard().remove(QStringLiteral("quorvane.orch.autoRevive"));
    }
    // The shared pointer does not own the coordinator. It is cleared here because the destructor
    // body runs before the members, the coordinator among them, are destroyed.
    ~Rig() { AuthStallCoordinator::setShared(nullptr); }

    // Builds a tab that behaves like a running one: session, terminal, watcher, window and state.
    // Passing a crown makes the tab its worker; without one it is an owner's own tab. The default
    // state, userInput, is one in which a revival message can be typed at once.
    Tab &add(RecordingHost &window, const QString &name, const QString &agent, SessionRole role = SessionRole::plain,
             const Session *crown = nullptr, SessionState state = SessionState::userInput)
    {
        tabs.emplace_back();
        Tab &tab = tabs.back();
        auto provider = std::make_shared<StallingProvider>(agent);
        auto monitor = std::make_unique<StateMonitor>();
        // Taken before the monitor moves into the session, since the local pointer is null
        // afterwards.
        tab.monitor = monitor.get();
        tab.session = new Session(name, std::nullopt, provider, std::nullopt, std::move(monitor));
        tab.session->setRole(role);
        if (crown)
            tab.session->setParentOrchestratorId(crown->id());
        auto view = std::make_unique<AgentTerminalView>(80, 10);
        view->setRemoteInput([&tab](const QByteArray &b) { tab.typed += b; });
        tab.session->setTerminalView(std::move(view));
        tab.session->startUsageWatcher(TestHome::path());
        // The provider makes its watcher during startUsageWatcher(), so before that call this
        // pointer would still be null.
        tab.watcher = provider->watcher;
        tab.session->setManager(&window.manager);
        window.manager.registerSession(tab.session, false, false);
        // The state is reported only after the session is registered with its window. An idle tab
        // gets no report at all.
        if (state != SessionState::idle)
            tab.monitor->report(state);
        // Delivers events queued during the setup, so the test does not start with them still
        // pending.
        QCoreApplication::processEvents();
        return tab;
    }

    // Each call puts a fresh random id into the stall, so a repeated stall cannot be recognised by
    // that field; the tests tell stalls apart by session and time.
    static AgentStallDetector::Stall stallAt(const QDateTime &at)
    {
        return {AgentStallDetector::Reason::auth, QUuid::createUuid().toString(), at, QStringLiteral("401 revoked")};
    }
    // Only changes what the stamper will return. The coordinator notices it at its next poll, so a
    // test has to advance the timers afterwards.
    void setCredentials(StallAgent agent, const QDateTime &modified)
    {
        stampers[agent]->value = AuthTokenStamp{modified, modified};
    }
};

// Gives the form of the id used in notice identifiers, duty messages and trace lines: upper case,
// no braces. The tests also sort by this text.
QString uuidText(const Session *s)
{
    return s->id().toString(QUuid::WithoutBraces).toUpper();
}
}

// The auth-stall coordinator: marks, one owner notice per burst, the duty watcher told of
// a crown, revival after a new login.
class AuthStallCoordinatorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void threeWorkersOneNotice()
    {
        Rig rig;
        Tab &crown = rig.add(rig.window1, "crown", "codex", SessionRole::orchestrator);
        QList<Tab *> workers;
        for (const char *name : {"w1", "w2", "w3"})
            workers << &rig.add(rig.window1, name, "codex", SessionRole::plain, crown.session);
        // The stalls come at 0, 0.3 and 0.6 s, and the loop leaves the timers at 0.9 s. Each new
        // stall restarts the 2 s wait, so three stalls end in one notice.
        for (Tab *w : workers) {
            rig.coordinator->report(Rig::stallAt(T0), w->session);
            QVERIFY(w->session->isAuthStalled());
            rig.timers.advance(0.3);
        }
        // A repeat of a waiting session changes nothing, nor restarts the wait.
        rig.coordinator->report(Rig::stallAt(T0.addSecs(1)), workers.first()->session);
        // The entry keeps the time of the first report, T0, and not the second later of the
        // repeat.
        QCOMPARE(rig.coordinator->book().entry(workers.first()->session->id())->stalledAt, T0);
        // The third stall came at 0.6 s: its notice is due at 2.6 s.
        rig.timers.advance(1.69);
        // 0.9 + 1.69 = 2.59 s, just before the notice is due; the next 0.02 s carries the timers
        // past 2.6 s.
        QVERIFY(rig.notices.isEmpty());
        rig.timers.advance(0.02);
        QCOMPARE(rig.notices.size(), 1);
        QCOMPARE(rig.notices.first().title, QStringLiteral("Sub-agent stalled on auth"));
        // Three stalled workers are given as a number, whereas one or two are named, as the later
        // tests show.
        QCOMPARE(rig.notices.first().body, QStringLiteral("3 sub-agents are waiting on a revoked token \u2014 run codex login."));
        // The identifier comes from the session that stalled first in the burst.
        QCOMPARE(rig.notices.first().identifier, "authStall-" + uuidText(workers.first()->session));
        QVERIFY(rig.coordinator->isPolling());
        // The crown is not typed to when its workers stall; only the owner is told.
        QVERIFY(crown.typed.isEmpty());
        // A shell never stalls.
        Tab &shell = rig.add(rig.window2, "sh", "shell");
        rig.coordinator->report(Rig::stallAt(T0), shell.session);
        QVERIFY(!shell.session->isAuthStalled());
        QVERIFY(!rig.coordinator->book().entry(shell.session->id()));
    }

    void crownStallTellsTheDutyWatcher_data()
    {
        QTest::addColumn<QString>("crownAgent");
        QTest::addColumn<bool>("crownStalls");
        QTest::addColumn<bool>("dutyExited");
        QTest::addColumn<bool>("typed");
        QTest::newRow("claude crown, live duty") << "claude" << true << false << true;
        QTest::newRow("codex crown names codex login") << "codex" << true << false << true;
        QTest::newRow("exited duty") << "claude" << true << true << false;
        // A worker's stall is not passed to the duty watcher even when that watcher is live.
        QTest::newRow("worker stall") << "claude" << false << false << false;
    }
    void crownStallTellsTheDutyWatcher()
    {
        QFETCH(QString, crownAgent);
        QFETCH(bool, crownStalls);
        QFETCH(bool, dutyExited);
        QFETCH(bool, typed);
        Rig rig;
        Tab &crown = rig.add(rig.window1, "Boss \"A\"", crownAgent, SessionRole::orchestrator);
        Tab &worker = rig.add(rig.window1, "w", crownAgent, SessionRole::plain, crown.session);
        Tab &duty = rig.add(rig.window1, "duty", "grok", SessionRole::duty, nullptr,
                            dutyExited ? SessionState::exited : SessionState::userInput);
        // The duty watcher of another window is never asked.
        Tab &otherDuty = rig.add(rig.window2, "duty2", "grok", SessionRole::duty);
        Session *stalled = crownStalls ? crown.session : worker.session;
        rig.coordinator->report(Rig::stallAt(T0), stalled);
        // The same session stalls again 3 s later. The exact comparison of the typed bytes below
        // would fail if this told the duty watcher a second time.
        rig.coordinator->report(Rig::stallAt(T0.addSecs(3)), stalled);
        const StallAgent agent = *stallAgentFromRawValue(crownAgent);
        const QString text = AuthStallCoordinator::dutyNotice(crown.session->name(), crown.session->id(), agent);
        if (typed) {
            // The Enter is sent by the real event loop some time after the text, so the test waits
            // for the final carriage return before it compares the whole.
            QTRY_VERIFY_WITH_TIMEOUT(duty.typed.endsWith("\r"), 20000);
            QCOMPARE(duty.typed, text.toUtf8() + "\r");
        } else {
            // The text itself is written at once; only its Enter follows later.
            QCOMPARE(duty.typed, QByteArray());
        }
        QCOMPARE(otherDuty.typed, QByteArray());
        // The quotes inside the crown's name are put into the message as they are, without
        // escaping.
        QVERIFY(text.startsWith(QStringLiteral("[quorvane] Корона \"Boss \"A\"\" (session_id: ") + uuidText(crown.session)
                                + ") встала на авторизации — "));
        // The login step and the product name both follow the stalled crown's agent: "codex login"
        // with "Codex", otherwise "/login" with "Claude Code".
        const QString step = agent == StallAgent::codex ? "codex login" : "/login";
        const QString name = agent == StallAgent::codex ? "Codex" : "Claude Code";
        QVERIFY(text.contains("авторизации — " + name + " потребовал " + step + " посреди задачи. "));
        QVERIFY(text.endsWith("корона \"Boss \"A\"\" стоит на " + step + " и ждёт его. Больше ничего не делай."));
    }

    void newCredentialsReviveWaitingWorkers()
    {
        Rig rig;
        Tab &crown = rig.add(rig.window1, "crown", "grok", SessionRole::orchestrator);
        // The workers sit in another window than their crown, so this also shows that revival
        // reaches across windows.
        Tab &worker = rig.add(rig.window2, "worker", "grok", SessionRole::plain, crown.session);
        Tab &asking = rig.add(rig.window2, "asking", "grok", SessionRole::plain, crown.session,
                              SessionState::needsAttention);
        // Credentials from the moment of the stall are no newer than the stall, so the poll after
        // 5 s must leave the worker waiting.
        rig.setCredentials(StallAgent::grok, T0); // the login that failed
        rig.coordinator->report(Rig::stallAt(T0), worker.session);
        rig.coordinator->report(Rig::stallAt(T0), asking.session);
        rig.timers.advance(5);
        QVERIFY(!rig.coordinator->book().entry(worker.session->id())->revivedAt);
        // The owner signs in again.
        rig.setCredentials(StallAgent::grok, T0.addSecs(20));
        // The clock is set before the timers run, because the poll records this time as the moment
        // of revival.
        rig.now = T0.addSecs(21);
        rig.timers.advance(5);
        QCOMPARE(rig.coordinator->book().entry(worker.session->id())->revivedAt, std::optional<QDateTime>(rig.now));
        // The stall gate is re-armed once with the revival, so that the watcher can report a
        // further stall.
        QCOMPARE(worker.watcher->rearms, 1);
        QVERIFY(worker.session->isAuthStalled()); // until it answers
        QTRY_COMPARE_WITH_TIMEOUT(worker.typed, AuthRevivalMessage::text(StallAgent::grok).toUtf8() + "\r", 20000);
        // The one asking permission is held and polling goes on for it.
        QVERIFY(!rig.coordinator->book().entry(asking.session->id())->revivedAt);
        QVERIFY(rig.coordinator->isPolling());
        // Once the permission question is gone, the next poll revives this session too, with no
        // newer login needed.
        asking.monitor->report(SessionState::generating);
        rig.timers.advance(5);
        QVERIFY(rig.coordinator->book().entry(asking.session->id())->revivedAt);
        // Both sessions are revived, so polling stops although their entries stay in the book
        // until they answer.
        QVERIFY(!rig.coordinator->isPolling()); // nothing left to wait for
        // Answers again: the mark goes; the last one ends the episode.
        rig.coordinator->reportAlive(worker.session);
        QVERIFY(!worker.session->isAuthStalled());
        rig.coordinator->reportAlive(asking.session);
        QVERIFY(rig.coordinator->book().isEmpty());
        QVERIFY(!rig.coordinator->episodeNoticeID());
    }

    // No credentials are set and no timer is advanced here: a reply from another session of the
    // same agent is by itself the proof that the login works again.
    void anotherSessionsLiveReplyRevivesAtOnce()
    {
        Rig rig;
        Tab &crown = rig.add(rig.window1, "crown", "claude", SessionRole::orchestrator);
        Tab &worker = rig.add(rig.window1, "worker", "grok", SessionRole::plain, crown.session);
        Tab &other = rig.add(rig.window2, "other", "grok");
        Tab &claude = rig.add(rig.window2, "claude", "claude");
        rig.coordinator->report(Rig::stallAt(T0), worker.session);
        // The reply must come later than the stall; one from before it would say nothing about the
        // present login.
        rig.now = T0.addSecs(2);
        rig.coordinator->reportAlive(claude.session); // another agent: no evidence
        QVERIFY(!rig.coordinator->book().entry(worker.session->id())->revivedAt);
        rig.coordinator->reportAlive(other.session);
        QCOMPARE(rig.coordinator->book().entry(worker.session->id())->revivedAt, std::optional<QDateTime>(rig.now));
        QTRY_VERIFY_WITH_TIMEOUT(worker.typed.endsWith("\r"), 20000);
    }

    // Only a stored JSON false turns revival off. The text "false" is of the wrong type and counts
    // as the default, on.
    void autoReviveSetting_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("revived");
        // Undefined marks the row in which the test writes nothing to the store.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << true;
        QTest::newRow("true") << QJsonValue(true) << true;
        QTest::newRow("a string") << QJsonValue("false") << true;
        QTest::newRow("false") << QJsonValue(false) << false;
    }
    void autoReviveSetting()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, revived);
        // Built before the setting is written, because its constructor removes that key.
        Rig rig;
        if (!value.isUndefined())
            QVERIFY(UserDefaults::standard().setValue(QStringLiteral("quorvane.orch.autoRevive"), value));
        auto cleanup = qScopeGuard([] { UserDefaults::standard().remove(QStringLiteral("quorvane.orch.autoRevive")); });
        Tab &crown = rig.add(rig.window1, "crown", "codex", SessionRole::orchestrator);
        Tab &worker = rig.add(rig.window1, "worker", "codex", SessionRole::plain, crown.session);
        rig.coordinator->report(Rig::stallAt(T0), worker.session);
        rig.setCredentials(StallAgent::codex, T0.addSecs(1));
        // Counted just before the timers run, so that reads made while reporting the stall do not
        // matter.
        const int readsBefore = rig.stampers[StallAgent::codex]->reads;
        rig.timers.advance(5);
        // Exactly one poll falls into the 5 s, and the credentials are read even when revival is
        // switched off.
        QCOMPARE(rig.stampers[StallAgent::codex]->reads, readsBefore + 1);
        QCOMPARE(rig.coordinator->book().entry(worker.session->id())->revivedAt.has_value(), revived);
        // A revived worker leaves nothing to wait for. With the setting off the worker is still
        // waiting, so polling goes on and the gate is not re-armed.
        QCOMPARE(rig.coordinator->isPolling(), !revived);
        QCOMPARE(worker.watcher->rearms, revived ? 1 : 0);
    }

    void exitedWorkerIsDroppedAndUnmarked()
    {
        const QString trace = TestHome::makeDir("auth-trace") + "/orch.trace";
        // Set before the Rig exists, so it is in place for everything the coordinator does. The
        // guard below is destroyed after the Rig and removes the variable, which keeps later tests
        // from writing to this trace.
        qputenv("QRVN_ORCH_TRACE", QFile::encodeName(trace));
        auto unset = qScopeGuard([] { qunsetenv("QRVN_ORCH_TRACE"); });
        Rig rig;
        Tab &crown = rig.add(rig.window1, "crown", "claude", SessionRole::orchestrator);
        Tab &worker = rig.add(rig.window1, "worker", "claude", SessionRole::plain, crown.session);
        rig.coordinator->report(Rig::stallAt(T0), worker.session);
        // The worker exits while its stall is still on the book. The new credentials then make the
        // poll try to revive it, and there the exit is found: the entry is dropped, the mark
        // removed, and the episode and the polling end.
        worker.monitor->report(SessionState::exited);
        rig.setCredentials(StallAgent::claude, T0.addSecs(1));
        rig.timers.advance(5);
        QVERIFY(rig.coordinator->book().isEmpty());
        QVERIFY(!worker.session->isAuthStalled());
        QVERIFY(!rig.coordinator->episodeNoticeID());
        QVERIFY(!rig.coordinator->isPolling());
        QFile file(trace);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(file.readAll())
                    .contains("auto-revive skipped for " + uuidText(worker.session) + " (session_exited)"));
    }

    // The notice says what the stalled tabs are: workers are sub-agents, served by a login
    // in the crown; an owner's own tab (plain or the crown) is no sub-agent and signs in
    // itself.
    void noticeWordedForTheKindOfTab_data()
    {
        QTest::addColumn<QStringList>("stalled"); // "worker", "plain" or "crown"
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        const QString mid = QStringLiteral(" waiting on a revoked token \u2014 ");
        QTest::newRow("a worker") << QStringList{"worker"} << "Sub-agent stalled on auth"
                                  << "worker is" + mid + "run /login in the crown.";
        QTest::newRow("an owner's plain tab") << QStringList{"plain"} << "Agent stalled on auth"
                                              << "plain is" + mid + "run /login in its tab.";
        QTest::newRow("the crown itself") << QStringList{"crown"} << "Agent stalled on auth"
                                          << "crown is" + mid + "run /login in its tab.";
        // One owner's tab among the stalled is enough to change the title from "Sub-agent" to
        // "Agent", and the advice from the crown to one of their tabs.
        QTest::newRow("a worker and an owner's tab") << QStringList{"worker", "plain"} << "Agent stalled on auth"
                                                     << "worker and plain are" + mid + "run /login in one of their tabs.";
    }
    void noticeWordedForTheKindOfTab()
    {
        QFETCH(QStringList, stalled);
        QFETCH(QString, title);
        QFETCH(QString, body);
        Rig rig;
        Tab &crown = rig.add(rig.window1, "crown", "claude", SessionRole::orchestrator);
        Tab &worker = rig.add(rig.window1, "worker", "claude", SessionRole::plain, crown.session);
        Tab &plain = rig.add(rig.window1, "plain", "claude");
        // Maps the names in the data rows to the tabs of this run.
        const std::map<QString, Tab *> tabs{{"crown", &crown}, {"worker", &worker}, {"plain", &plain}};
        // The book lists sessions by id; the names keep the order of the ids.
        QStringList ordered = stalled;
        // Session ids differ from run to run, so the order of the two names in the notice does too
        // and must be worked out here.
        std::sort(ordered.begin(), ordered.end(), [&](const QString &a, const QString &b) {
            return uuidText(tabs.at(a)->session) < uuidText(tabs.at(b)->session);
        });
        for (const QString &name : stalled)
            rig.coordinator->report(Rig::stallAt(T0), tabs.at(name)->session);
        // The stalls are reported without a pause between them, so 2.1 s is just past the 2 s
        // wait.
        rig.timers.advance(2.1);
        QCOMPARE(rig.notices.size(), 1);
        QCOMPARE(rig.notices.first().title, title);
        // The rows are written in report order. If the id of "plain" sorts first, "worker and
        // plain" in the expected body becomes "plain and worker".
        if (ordered != stalled)
            body.replace(stalled.join(" and "), ordered.join(" and "));
        QCOMPARE(rig.notices.first().body, body);
    }

    // Closing the last stalled tab ends the episode; the next stall starts a new one.
    void closedTabEndsTheEpisode()
    {
        Rig rig;
        Tab &a = rig.add(rig.window1, "a", "codex");
        Tab &b = rig.add(rig.window1, "b", "codex");
        rig.coordinator->report(Rig::stallAt(T0), a.session);
        QCOMPARE(rig.coordinator->episodeNoticeID(), std::optional<QString>("authStall-" + uuidText(a.session)));
        // Closing works by position, so the index is looked up first. The session pointer of this
        // tab is not used after this line.
        rig.window1.manager.closeSession(rig.window1.manager.sessions().indexOf(a.session));
        // The removal from the book may need the event loop, so the test waits for it instead of
        // checking at once.
        QTRY_VERIFY_WITH_TIMEOUT(rig.coordinator->book().isEmpty(), 20000);
        QVERIFY(!rig.coordinator->episodeNoticeID());
        QVERIFY(!rig.coordinator->isNoticePending());
        // 3 s is longer than the 2 s wait, so a notice that had not been cancelled would show up
        // here.
        rig.timers.advance(3);
        QVERIFY(rig.notices.isEmpty());
        rig.coordinator->report(Rig::stallAt(T0.addSecs(9)), b.session);
        // The identifier now comes from the second session, which shows that a new episode began
        // and the old one was not continued.
        QCOMPARE(rig.coordinator->episodeNoticeID(), std::optional<QString>("authStall-" + uuidText(b.session)));
    }

    // A stall after the revival is news again: a new entry and a new notice.
    void stallAgainAfterRevival()
    {
        Rig rig;
        Tab &crown = rig.add(rig.window1, "crown", "grok", SessionRole::orchestrator);
        Tab &worker = rig.add(rig.window1, "worker", "grok", SessionRole::plain, crown.session);
        rig.coordinator->report(Rig::stallAt(T0), worker.session);
        rig.timers.advance(2);
        QCOMPARE(rig.notices.size(), 1);
        // The new login is 4 s after the stall and the clock stands at 5 s when the poll runs, so
        // the revival is recorded at T0 + 5 s.
        rig.setCredentials(StallAgent::grok, T0.addSecs(4));
        rig.now = T0.addSecs(5);
        rig.timers.advance(5);
        QVERIFY(rig.coordinator->book().entry(worker.session->id())->revivedAt);
        rig.coordinator->report(Rig::stallAt(T0.addSecs(5)), worker.session); // not later than the revival
        rig.timers.advance(2);
        // The stall at T0 + 5 s is no later than the revival, so it is taken as the old one seen
        // again and sends no second notice.
        QCOMPARE(rig.notices.size(), 1);
        // One second after the revival counts as a new stall: the entry is made afresh, without a
        // revival time, and the 2 s wait starts again.
        rig.coordinator->report(Rig::stallAt(T0.addSecs(6)), worker.session);
        QVERIFY(!rig.coordinator->book().entry(worker.session->id())->revivedAt);
        rig.timers.advance(2);
        QCOMPARE(rig.notices.size(), 2);
        // The book never became empty in between, so the episode is still the same and the second
        // notice carries the first one's identifier.
        QCOMPARE(rig.notices.last().identifier, rig.notices.first().identifier);
        QCOMPARE(rig.notices.last().body, QStringLiteral("worker is waiting on a revoked token \u2014 run /login in the crown."));
    }
};

QRVN_TEST(AuthStallCoordinatorTest)
} // namespace TestFile_AuthStallCoordinatorTest

#include "AuthStallCoordinatorTest.moc"
