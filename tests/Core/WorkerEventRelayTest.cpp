/*
 * Checks how a SessionManager passes on what happens to worker sessions: typed into the parent
 * crown when it can take a line, announced to the owner when it cannot. A test builds a manager,
 * then an OwnerRecorder on it, wires sessions by role, state and parent id, sets off an event, and
 * reads the outcome from the recorder, the trace file, the DiagProbe events and the worker's own
 * flags. The trace variable, the autoNotify default and the notice sink are shared by the whole
 * process, so cleanup and the recorder's destructor reset them. Session states are set by hand
 * except in the last test, which runs shell scripts as agents.
 */
#include "DiagProbe.h"
#include "FakeAgentProvider.h"
#include "FakeTool.h"
#include "NotificationManager.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WorkerEventRelay.h"

#include <QProcess>
#include <QtTest>

namespace TestFile_WorkerEventRelayTest {
using OrchestratorNotify::Event;
using Reason = AgentStallDetector::Reason;

namespace {

struct Notice
{
    QString title, body, identifier;
};

// The notices the owner would see, and every relay the manager announces.
struct OwnerRecorder
{
    // Handed to addObserver as the observer's context object. It is a member, so it lives exactly
    // as long as the lists the callback writes to.
    QObject context;
    QList<Notice> notices;
    QList<QVariantMap> fired;
    // Create the recorder after its manager and before the event under test: nothing sent earlier
    // is captured. The sink is static, so a second recorder takes the notices over from the first,
    // while relay announcements are observed per manager.
    explicit OwnerRecorder(SessionManager *manager)
    {
        NotificationManager::setOwnerNoticeSink([this](const QString &t, const QString &b, const QString &i) {
            notices.append({t, b, i});
        });
        NotificationCenter::defaultCenter().addObserver(Session::orchestratorNoticeDidFire, manager, &context,
                                                        [this](const Notification &n) { fired << n.userInfo; });
    }
    // The sink's lambda holds this, so it has to be cleared before the recorder goes away, or a
    // later notice would write into a dead object.
    ~OwnerRecorder() { NotificationManager::setOwnerNoticeSink({}); }
};

// A file that cannot be opened reads as empty text. Checks that a line is absent therefore hold
// before the trace exists, and polling for a file that a script has yet to write simply goes on.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

std::shared_ptr<FakeAgentProvider> agentWithId(const QString &id)
{
    auto agent = std::make_shared<FakeAgentProvider>();
    agent->agentId = id;
    return agent;
}

// Registers a session in the manager without createSession, so a test can put it in the role and
// state it needs by hand. The agent id matters where the message text is compared: the worker made
// with "codex" matches StallAgent::codex there.
Session *bare(SessionManager &m, const QString &name, const QString &agentId = QStringLiteral("claude"))
{
    auto *s = new Session(name, std::nullopt, agentWithId(agentId));
    s->setManager(&m);
    m.registerSession(s, false, false);
    return s;
}

// Upper case without braces is the form expected in message texts and in notice identifiers such
// as "orphaned-" plus the id; a plain toString() would match neither.
QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Blocks until git ends, for at most 30000 ms, because each command of the repository setup builds
// on the one before.
QString git(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

// The class is defined in a .cpp file and carries Q_OBJECT, so its moc output has to be included
// at the end of the file, after this definition.
class WorkerEventRelayTest : public QObject
{
    Q_OBJECT
    QString m_trace;

private Q_SLOTS:
    // QtTest runs this before each data row as well, so the trace path is set anew for every row.
    // encodeName turns the path into the bytes that qputenv takes.
    void init()
    {
        m_trace = TestHome::makeDir(QStringLiteral("relay-trace")) + QStringLiteral("/trace");
        qputenv("QRVN_ORCH_TRACE", QFile::encodeName(m_trace));
    }
    // Also runs after a failed row, so a stored autoNotify value of false cannot silence the relay
    // in the tests that follow.
    void cleanup()
    {
        qunsetenv("QRVN_ORCH_TRACE");
        UserDefaults::standard().remove(QStringLiteral("quorvane.orch.autoNotify"));
    }

    // Each row gives the crown's condition, the event, and whether the worker starts hidden.
    // deliveredTo and noticeTitle are separate since they vary independently: an auth stall with
    // the crown gone goes to the owner with no notice, and a worker waiting for its owner is
    // delivered to the crown and still raises one.
    void relayReachesCrownOrOwner_data()
    {
        QTest::addColumn<QString>("crown");    // "running", "exited", "plain", "closed", "none"
        QTest::addColumn<Event>("event");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<QString>("deliveredTo"); // empty: nothing happens
        QTest::addColumn<QString>("noticeTitle"); // empty: no owner notice

        QTest::newRow("crown running gets the line") << "running" << Event::turnFinished() << true << "crown"
                                                     << QString();
        QTest::newRow("crown tab closed: owner told, hidden worker back")
            << "closed" << Event::turnFinished() << true << "owner" << "Sub-agent finished \u2014 nobody relayed it";
        QTest::newRow("crown exited") << "exited" << Event::exited(0) << false << "owner"
                                      << "Sub-agent exited unattended";
        QTest::newRow("crown no longer crowned") << "plain" << Event::exited(std::nullopt) << false << "owner"
                                                 << "Sub-agent exited unattended";
        QTest::newRow("auth stall, crown gone: no notice, still marked")
            << "closed" << Event::stalled(Reason::auth) << true << "owner" << QString();
        QTest::newRow("never started, crown gone") << "closed" << Event::stalled(Reason::sessionStart) << false
                                                   << "owner" << "Sub-agent never started";
        QTest::newRow("no parent: nothing") << "none" << Event::exited(3) << true << QString() << QString();
        // Its crown cannot answer the agent's own question: the owner hears it as well.
        QTest::newRow("waiting for its owner: crown and owner told")
            << "running" << Event::waitingForOwner() << true << "crown" << "Sub-agent waits for you";
        QTest::newRow("waiting for its owner, crown gone")
            << "closed" << Event::waitingForOwner() << false << "owner" << "Sub-agent waits for you";
    }

    void relayReachesCrownOrOwner()
    {
        QFETCH(QString, crown);
        QFETCH(Event, event);
        QFETCH(bool, hidden);
        QFETCH(QString, deliveredTo);
        QFETCH(QString, noticeTitle);

        SessionManager m;
        OwnerRecorder owner(&m);
        Session *lead = bare(m, QStringLiteral("Lead"));
        // "plain" keeps a live parent session that simply does not hold the orchestrator role. It
        // must count as no crown, just like an exited or closed one.
        lead->setRole(crown == QLatin1String("plain") ? SessionRole::plain : SessionRole::orchestrator);
        if (crown == QLatin1String("exited"))
            lead->setState(SessionState::exited);
        // Kept as a value because the "closed" row closes the lead's session, after which the
        // pointer should not be read.
        const QUuid leadID = lead->id();
        Session *worker = bare(m, QStringLiteral("Otter"), QStringLiteral("codex"));
        if (crown != QLatin1String("none"))
            worker->setParentOrchestratorId(leadID);
        // The lead was registered first, so index 0 is its tab.
        if (crown == QLatin1String("closed"))
            m.closeSession(0);
        // Hiding comes last before the event, so a worker found visible afterwards was brought
        // back by the relay and not by the setup.
        if (hidden)
            QVERIFY(m.dismissSession(worker->id()));

        m.notifyOrchestrator(worker, event);

        // Without a parent id the event is dropped entirely: no announcement, no notice, no mark,
        // and the worker stays as hidden or visible as it was.
        if (deliveredTo.isEmpty()) {
            QVERIFY(owner.fired.isEmpty() && owner.notices.isEmpty());
            QVERIFY(!worker->hasUnrelayedNotice() && worker->isDismissed() == hidden);
            return;
        }
        QCOMPARE(owner.fired.size(), 1);
        const QVariantMap info = owner.fired.first();
        QCOMPARE(info.value("sessionID").toUuid(), worker->id());
        QCOMPARE(info.value("deliveredTo").toString(), deliveredTo);
        // The id is left out when the crown's session is gone, but kept for a crown that exited or
        // lost its role, since that session still exists.
        QCOMPARE(info.contains("crownID"), crown != QLatin1String("closed"));
        if (info.contains("crownID"))
            QCOMPARE(info.value("crownID").toUuid(), leadID);
        // message returns an optional and is dereferenced unchecked, so a new row needs an event
        // that has a message text.
        const QString text = *OrchestratorNotify::message(event, true, QStringLiteral("Otter"), uuidText(worker->id()),
                                                          StallAgent::codex);
        // The trace shows what was typed into the crown. Both crown rows start with a hidden
        // worker, so the last check expects it still hidden; a row with a visible worker would
        // need that check to compare with hidden instead.
        if (deliveredTo == QLatin1String("crown")) {
            QVERIFY(readText(m_trace).contains(QStringLiteral("[orch-notify] notify crown Lead: ") + text + '\n'));
            QCOMPARE(owner.notices.size(), noticeTitle.isEmpty() ? 0 : 1);
            if (!noticeTitle.isEmpty())
                QCOMPARE(owner.notices.first().title, noticeTitle);
            QVERIFY(!worker->hasUnrelayedNotice() && worker->isDismissed());
            return;
        }
        // The expected reason for having no crown, used both in the trace line and in the
        // diagnostic record: "closed" gives "gone", "plain" gives "notCrowned", and the remaining
        // owner row, "exited", gives "exited".
        const QString gap = crown == QLatin1String("closed") ? "gone" : crown == QLatin1String("plain") ? "notCrowned"
                                                                                                     : "exited";
        QVERIFY(readText(m_trace).contains(QStringLiteral("no crown for Otter (") + gap
                                           + QStringLiteral(") \u2014 telling the owner instead")));
        // The mark and the return to view happen on each owner row, also where no notice is
        // raised, so the worker itself still shows that something went unreported.
        QVERIFY(worker->hasUnrelayedNotice());
        QVERIFY(!worker->isDismissed());
        // The newest record is taken because earlier rows can have left records of the same kind.
        const DiagEvent recorded = DiagProbe::eventsOfKind(QStringLiteral("orch_notice_no_crown")).last();
        QCOMPARE(recorded.details().value("gap"), gap);
        QCOMPARE(recorded.details().value("event"), WorkerEventRelay::diagEventName(event));
        // The auth stall row: delivered to the owner, marked and recorded, yet silent.
        if (noticeTitle.isEmpty()) {
            QVERIFY(owner.notices.isEmpty());
        } else {
            QCOMPARE(owner.notices.size(), 1);
            QCOMPARE(owner.notices.first().title, noticeTitle);
            QCOMPARE(owner.notices.first().identifier, QStringLiteral("orphaned-") + uuidText(worker->id()));
        }
    }

    // A crown at a question of its own (a permission menu) is the owner's to answer: a
    // typed notice would answer it. The notice waits until the crown has moved on, and is
    // then relayed as it would have been, to the crown or, when it went, to the owner.
    void noticeWaitsWhileTheCrownAsksItsOwner_data()
    {
        QTest::addColumn<QString>("meanwhile"); // what happens while the notice waits
        QTest::addColumn<QString>("deliveredTo"); // empty: no relay announced
        QTest::addColumn<bool>("typed");          // the crown's line was typed
        QTest::newRow("the owner answers the crown") << "answered" << "crown" << true;
        QTest::newRow("the crown's tab is closed") << "crown closed" << "owner" << false;
        QTest::newRow("the crown exits") << "crown exited" << "owner" << false;
        // The worker's tab is gone when the crown is free again. The line is still typed, but no
        // relay is announced, which is why deliveredTo is empty while typed is true.
        QTest::newRow("the worker's tab closes, then the owner answers") << "worker closed" << QString() << true;
    }
    void noticeWaitsWhileTheCrownAsksItsOwner()
    {
        QFETCH(QString, meanwhile);
        QFETCH(QString, deliveredTo);
        QFETCH(bool, typed);

        SessionManager m;
        OwnerRecorder owner(&m);
        Session *lead = bare(m, QStringLiteral("Lead"));
        lead->setRole(SessionRole::orchestrator);
        // needsAttention is the state that holds the notice back. The other tests leave the crown
        // in a different state, and there the line goes out at once.
        lead->setState(SessionState::needsAttention);
        Session *worker = bare(m, QStringLiteral("Otter"), QStringLiteral("codex"));
        worker->setParentOrchestratorId(lead->id());
        // Built before anything is closed, because the "worker closed" row closes the session
        // whose name and id go into the text.
        const QString text = *OrchestratorNotify::message(Event::turnFinished(), true, QStringLiteral("Otter"),
                                                          uuidText(worker->id()), StallAgent::codex);
        const QString typedLine = QStringLiteral("[orch-notify] notify crown Lead: ") + text + '\n';

        m.notifyOrchestrator(worker, Event::turnFinished());
        // Another tab's change, and the crown still at its question: nothing goes yet.
        worker->postChange(Session::sessionStateDidChange);
        // A change of the crown itself is not enough: its state is still needsAttention, so the
        // notice must go on waiting. While it waits the worker is not marked either, as the notice
        // is not lost.
        lead->postChange(Session::sessionStateDidChange);
        QVERIFY(owner.fired.isEmpty() && owner.notices.isEmpty());
        QVERIFY(!readText(m_trace).contains(typedLine));
        QVERIFY(!worker->hasUnrelayedNotice());

        if (meanwhile == QLatin1String("answered") || meanwhile == QLatin1String("worker closed")) {
            // Closed before the crown moves on, so the waiting notice has to outlive the session
            // it is about.
            if (meanwhile == QLatin1String("worker closed"))
                m.closeSession(m.sessions().indexOf(worker));
            // The new state has to be in place before the change is posted, because the post is
            // what makes the relay look at the crown again.
            lead->setState(SessionState::generating);
            lead->postChange(Session::sessionStateDidChange);
        } else if (meanwhile == QLatin1String("crown closed")) {
            // No change is posted here: closing the tab must by itself send the waiting notice to
            // the owner.
            m.closeSession(m.sessions().indexOf(lead));
        } else {
            lead->setState(SessionState::exited);
            lead->postChange(Session::sessionStateDidChange);
        }

        // Counting matches instead of using contains also catches a line typed twice. For an
        // answered crown the count is 1, and for one that closed or exited it is 0.
        QCOMPARE(readText(m_trace).count(typedLine), typed ? 1 : 0);
        QCOMPARE(owner.fired.size(), deliveredTo.isEmpty() ? 0 : 1);
        if (!deliveredTo.isEmpty())
            QCOMPARE(owner.fired.first().value("deliveredTo").toString(), deliveredTo);
        QCOMPARE(owner.notices.size(), deliveredTo == QLatin1String("owner") ? 1 : 0);
        // Relayed once: later changes bring nothing more.
        if (m.sessions().contains(lead))
            lead->postChange(Session::sessionStateDidChange);
        QCOMPARE(readText(m_trace).count(typedLine), typed ? 1 : 0);
        QCOMPARE(owner.fired.size(), deliveredTo.isEmpty() ? 0 : 1);
    }

    // An exit code that is absent differs from one that is 0 or -1. exited(0) must carry the key
    // with 0, exited(-1) the key with -1, and exited(std::nullopt) no key at all, shown as
    // "exited:none" in the diagnostic name.
    void exitPayloadAndNames_data()
    {
        QTest::addColumn<Event>("event");
        QTest::addColumn<QString>("diagName");
        QTest::addColumn<QVariant>("exitCode"); // invalid: no key
        QTest::addColumn<QString>("reason");
        QTest::newRow("exit 0") << Event::exited(0) << "exited:0" << QVariant(0) << QString();
        QTest::newRow("exit by signal") << Event::exited(std::nullopt) << "exited:none" << QVariant() << QString();
        QTest::newRow("exit -1") << Event::exited(-1) << "exited:-1" << QVariant(-1) << QString();
        QTest::newRow("auth stall") << Event::stalled(Reason::auth) << "stalled:auth" << QVariant() << "auth";
        QTest::newRow("never started") << Event::stalled(Reason::sessionStart) << "stalled:sessionStart" << QVariant()
                                       << "sessionStart";
        QTest::newRow("turn finished") << Event::turnFinished() << "turn_finished" << QVariant() << QString();
    }

    void exitPayloadAndNames()
    {
        QFETCH(Event, event);
        QFETCH(QString, diagName);
        QFETCH(QVariant, exitCode);
        QFETCH(QString, reason);
        QCOMPARE(WorkerEventRelay::diagEventName(event), diagName);
        SessionManager m;
        OwnerRecorder owner(&m);
        Session *lead = bare(m, QStringLiteral("Lead"));
        lead->setRole(SessionRole::orchestrator);
        Session *worker = bare(m, QStringLiteral("w"));
        worker->setParentOrchestratorId(lead->id());
        m.notifyOrchestrator(worker, event);
        QCOMPARE(owner.fired.size(), 1);
        // Presence is checked apart from the value, because toInt() on a missing key gives 0 and
        // would look like a normal exit.
        QCOMPARE(owner.fired.first().contains("exitCode"), exitCode.isValid());
        if (exitCode.isValid())
            QCOMPARE(owner.fired.first().value("exitCode").toInt(), exitCode.toInt());
        // A missing key reads as an empty string, so rows without a reason pass whether the key is
        // absent or empty.
        QCOMPARE(owner.fired.first().value("reason").toString(), reason);
    }

    // Only a stored Boolean false turns the relay off. The text row guards against a loose
    // conversion that would read "false" as off.
    void autoNotifyOffSilencesEveryEvent_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("relayed");
        QTest::newRow("false") << QJsonValue(false) << false;
        QTest::newRow("true") << QJsonValue(true) << true;
        QTest::newRow("the text \"false\" is not a Boolean") << QJsonValue("false") << true;
    }

    void autoNotifyOffSilencesEveryEvent()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, relayed);
        UserDefaults::standard().setValue(QStringLiteral("quorvane.orch.autoNotify"), stored);
        SessionManager m;
        OwnerRecorder owner(&m);
        Session *worker = bare(m, QStringLiteral("w"));
        // A random id that matches no session puts the worker on the path without a crown, so one
        // owner notice and the worker's mark show whether the event was relayed.
        worker->setParentOrchestratorId(QUuid::createUuid());
        m.notifyOrchestrator(worker, Event::exited(1));
        QCOMPARE(owner.notices.size(), relayed ? 1 : 0);
        QCOMPARE(worker->hasUnrelayedNotice(), relayed);
    }

    // The number of orphans covers the crown's workers that have not exited, hidden ones included.
    // Of the three here, done has exited, so visible and hidden make 2, the figure expected in
    // both the notice body and the diagnostic record.
    void crownDeathCountsLiveWorkers()
    {
        SessionManager m;
        OwnerRecorder owner(&m);
        Session *lead = bare(m, QStringLiteral("Lead"));
        lead->setRole(SessionRole::orchestrator);
        Session *visible = bare(m, QStringLiteral("v"));
        Session *hidden = bare(m, QStringLiteral("h"));
        Session *done = bare(m, QStringLiteral("d"));
        for (Session *w : {visible, hidden, done})
            w->setParentOrchestratorId(lead->id());
        done->setState(SessionState::exited);
        QVERIFY(m.dismissSession(hidden->id()));

        // Called directly while the lead's own state is untouched: the exit code is an argument
        // and is not read from the session.
        m.announceCrownDeath(lead, 0);
        QCOMPARE(owner.notices.size(), 1);
        QCOMPARE(owner.notices[0].title, QStringLiteral("Crown died"));
        QCOMPARE(owner.notices[0].identifier, QStringLiteral("crownDied-") + uuidText(lead->id()));
        QCOMPARE(owner.notices[0].body, OrchestratorNotify::crownDeathNotice(QStringLiteral("Lead"), 0, 2).body);
        // A hidden worker would be easy to forget once its crown is dead, so it comes back into
        // view with a mark. One that was already visible gets no mark.
        QVERIFY(!hidden->isDismissed() && hidden->hasUnrelayedNotice());
        QVERIFY(!visible->hasUnrelayedNotice());
        const DiagEvent died = DiagProbe::eventsOfKind(QStringLiteral("crown_died")).last();
        QCOMPARE(died.details().value("orphans"), QStringLiteral("2"));
        QCOMPARE(died.details().value("exit_code"), QStringLiteral("0"));

        // A plain session's exit announces nothing; a lone crown still does.
        m.announceCrownDeath(visible, 1);
        // The count stays at 1 because visible never got the orchestrator role.
        QCOMPARE(owner.notices.size(), 1);
        // A separate manager, so none of the earlier sessions can count as workers of the new
        // crown. Its recorder takes over the static sink, and from here on notices land in
        // aloneOwner.
        SessionManager alone;
        OwnerRecorder aloneOwner(&alone);
        Session *solo = bare(alone, QStringLiteral("Solo"));
        solo->setRole(SessionRole::orchestrator);
        // With no exit code the body just says that the crown exited, and with no workers it says
        // so instead of giving a number.
        alone.announceCrownDeath(solo, std::nullopt);
        QCOMPARE(aloneOwner.notices.size(), 1);
        QCOMPARE(aloneOwner.notices[0].body,
                 QStringLiteral("\U0001F451 Solo exited. No sub-agents were running under it."));
        QCOMPARE(DiagProbe::eventsOfKind(QStringLiteral("crown_died")).last().details().value("orphans"),
                 QStringLiteral("0"));
    }

    // A real repository: worktrees on a merged and an unmerged branch, and one whose folder
    // was deleted.
    void finishedHiddenWorkersCloseThemselves()
    {
        const QString repo = TestHome::makeDir(QStringLiteral("relay-repo"));
        git(repo, {"init", "-q", "-b", "main"});
        // The identity is passed on the command line so the commit works without any git user
        // settings, and --allow-empty saves creating a file.
        git(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "root"});
        // Created at the root commit and never moved, so main already contains it and it counts as
        // merged.
        git(repo, {"branch", "merged"});
        // -B creates a branch or resets an existing one. "merged" already exists, so -b would fail
        // for it, while "open" and "gone" are created here.
        for (const QString &branch : {QStringLiteral("merged"), QStringLiteral("open"), QStringLiteral("gone")})
            git(repo, {"worktree", "add", "-q", "-B", branch, repo + "/wt-" + branch});
        // One commit that main does not have makes "open" unmerged.
        git(repo + "/wt-open", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "wip"});
        // Only the folder goes. The branch has no commits of its own either, so the trace text
        // checked below is what shows that the missing folder was the reason for closing.
        QVERIFY(QDir(repo + "/wt-gone").removeRecursively());

        SessionManager m;
        // The root is found from any folder of the main checkout. (Not from a worktree: its
        // top is the worktree itself, whose HEAD is its own branch and so merged.)
        QVERIFY(QDir(repo).mkpath(QStringLiteral("sub")));
        m.setProjectDir(repo + "/sub");
        // Workers of a live crown stay hidden when they end; only the clean-up closes them.
        Session *lead = bare(m, QStringLiteral("Lead"));
        lead->setRole(SessionRole::orchestrator);
        QHash<QString, Session *> workers;
        for (const QString &branch : {QStringLiteral("merged"), QStringLiteral("open"), QStringLiteral("gone")}) {
            // The session is named after its branch, which is why the trace lines below can be
            // matched by "gone" and "merged".
            auto *s = new Session(branch, repo + "/wt-" + branch, agentWithId("claude"));
            s->setManager(&m);
            s->setParentOrchestratorId(lead->id());
            // Registered with true as the last argument, where bare passes false. The test never
            // calls dismissSession, yet expects the open worker to be hidden at the end.
            m.registerSession(s, false, true);
            s->setBranch(branch);
            s->setState(SessionState::exited);
            workers.insert(branch, s);
        }
        // A QPointer turns null when its session is deleted, so data() never yields a dangling
        // pointer, and looking up null in the list finds nothing.
        QPointer<Session> gone = workers["gone"], merged = workers["merged"], open = workers["open"];
        m.handleAgentExited(gone);
        // Checked without waiting: for a missing folder the session must be closed by the time
        // handleAgentExited returns. The merged branch below is polled for, as its close comes
        // later.
        QVERIFY(!m.sessions().contains(gone.data()));
        QVERIFY(readText(m_trace).contains("auto-closing finished hidden session gone (worktree gone)"));
        // The unmerged worker goes first on purpose. In the other order, its survival could be
        // checked before its own branch had been looked at.
        m.handleAgentExited(open);
        m.handleAgentExited(merged);
        QTRY_VERIFY_WITH_TIMEOUT(!m.sessions().contains(merged.data()), 30000);
        QVERIFY(readText(m_trace).contains("auto-closing finished hidden session merged (branch merged)"));
        // The unmerged one's check ran before the merged one's close was scheduled.
        QVERIFY(m.sessions().contains(open.data()) && open->isDismissed());
    }

    // Fake agents in real terminals: a worker's exit is typed into its crown (which reads
    // it and ends), and the crown's end is announced to the owner.
    void exitsOfRealAgentsReachCrownAndOwner()
    {
        const QString project = TestHome::makeDir(QStringLiteral("relay-agents"));
        // The script creates crown-up to say it is running, then waits for one line. IFS= and -r
        // keep spaces and backslashes as typed, and printf '%s' adds no newline, so crown-heard
        // can be compared with the message exactly. After that the script ends with code 0.
        const QString stay = FakeTool::write(TestHome::makeDir("relay-bin") + "/crown-agent",
                                             "touch \"$PWD/crown-up\"; IFS= read -r line; printf '%s' \"$line\" > \"$PWD/crown-heard\"\n");
        // Polls for crown-up before exiting, so the worker cannot finish before the crown's script
        // has started. Both scripts run in the project folder, which makes $PWD a shared meeting
        // point.
        const QString exit3 = FakeTool::write(TestHome::makeDir("relay-bin3") + "/worker-agent",
                                             "while [ ! -e \"$PWD/crown-up\" ]; do sleep 0.1; done; exit 3\n");
        auto crownAgent = agentWithId("claude");
        crownAgent->launchCommand = stay;
        auto workerAgent = agentWithId("codex");
        workerAgent->launchCommand = exit3;

        SessionManager m;
        m.setProjectDir(project);
        OwnerRecorder owner(&m);
        Session *crown = m.createSession(crownAgent, {});
        crown->setRole(SessionRole::orchestrator);
        Session *worker = m.createSession(workerAgent, {});
        // Has to be set before the worker's exit is handled, since a worker without a parent is
        // not reported to anyone.
        worker->setParentOrchestratorId(crown->id());

        QTRY_COMPARE_WITH_TIMEOUT(worker->state(), SessionState::exited, 30000);
        QCOMPARE(worker->exitCode(), std::optional<qint32>(3));
        QTRY_VERIFY_WITH_TIMEOUT(!owner.fired.isEmpty(), 30000);
        QCOMPARE(owner.fired.first().value("deliveredTo").toString(), QStringLiteral("crown"));
        QCOMPARE(owner.fired.first().value("exitCode").toInt(), 3);
        const QString text = *OrchestratorNotify::message(Event::exited(3), true, worker->name(),
                                                          uuidText(worker->id()), StallAgent::codex);
        // Polled, because the announcement only says the line was sent; the script still has to
        // read it and write the file.
        QTRY_COMPARE_WITH_TIMEOUT(readText(project + "/crown-heard"), text, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(crown->state(), SessionState::exited, 30000);
        // One notice in total: the crown's death. The worker's exit went to the crown and raised
        // none.
        QTRY_COMPARE_WITH_TIMEOUT(owner.notices.size(), 1, 10000);
        QCOMPARE(owner.notices[0].identifier, QStringLiteral("crownDied-") + uuidText(crown->id()));
        // Exit code 0 from the script's normal end, and 0 orphans because the only worker had
        // already exited.
        QCOMPARE(owner.notices[0].body, OrchestratorNotify::crownDeathNotice(crown->name(), 0, 0).body);

        // A worker killed by a signal with its crown gone: a signal is no exit code.
        const QString killed = FakeTool::write(TestHome::makeDir("relay-bin9") + "/killed-agent", "kill -9 $$\n");
        auto killedAgent = agentWithId("codex");
        killedAgent->launchCommand = killed;
        Session *orphan = m.createSession(killedAgent, {});
        // The crown has exited but its session is still there, so its id can be read. The relay
        // must see that state and turn to the owner.
        orphan->setParentOrchestratorId(crown->id());
        QTRY_COMPARE_WITH_TIMEOUT(orphan->state(), SessionState::exited, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(owner.notices.size(), 2, 10000);
        QCOMPARE(owner.notices[1].title, QStringLiteral("Sub-agent exited unattended"));
        // The missing code is worded as "code unknown"; a number here would mean the signal had
        // been taken for an exit code.
        QCOMPARE(owner.notices[1].body, QStringLiteral("%1 exited (code unknown) and its crown died, so nothing reported it. "
                                                       "Its final output is on its tab.")
                                            .arg(orphan->name()));
        // Closes the tabs while the manager and the recorder both still exist. The loop ends
        // because each close takes the session at index 0 out of the list.
        while (!m.sessions().isEmpty())
            m.closeSession(0);
    }
};

QRVN_TEST(WorkerEventRelayTest)
} // namespace TestFile_WorkerEventRelayTest

#include "WorkerEventRelayTest.moc"
