/*
 * Pins down the rules that decide when an update may install, which versions are blocked and which
 * saved build a rollback picks, then checks the coordinator and the release notes window built on
 * them. The table tests come in pairs: a slot ending in _data fills the rows, and the slot of the
 * same name without the ending runs once per row. Gate times are offsets from one fixed instant,
 * so a row can sit exactly on a limit. The quarantine list and the shared coordinator are
 * process-wide, so the tests that change them put them back before they end.
 */
#include "Platform/UserDefaults.h"
#include "TestRegistry.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/QRVNUpdater.h"
#include "Updates/QRVNWhatsNewWindow.h"
#include "Updates/RollbackPlanner.h"
#include "Updates/UpdateIdleGate.h"

#include <QJsonArray>
#include <QTextEdit>
#include <QWidget>
#include <QtTest>

namespace TestFile_UpdateSeamsTest {
namespace {
// Ages in the gate rows count back from this instant. A real clock would move between building the
// input and deciding, and rows such as 89 s against 90 s could then tip over.
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// Both ages are seconds before kNow. A negative age puts the stamp in the future, so -30 becomes
// kNow plus 30 s, and a missing age leaves the stamp unset.
AgentActivity agent(const QString &name, SessionState state, std::optional<double> busyAgo = std::nullopt,
                    std::optional<double> outputAgo = std::nullopt)
{
    AgentActivity a;
    a.name = name;
    a.state = state;
    // The sign flips and seconds become milliseconds: an age of 89 adds -89000 ms.
    if (busyAgo)
        a.lastBusyAt = kNow.addMSecs(qint64(-*busyAgo * 1000));
    if (outputAgo)
        a.lastOutputAt = kNow.addMSecs(qint64(-*outputAgo * 1000));
    return a;
}

// "install", or the hold reason's summary.
QString outcome(const UpdateGateDecision &decision)
{
    // The hold is dereferenced with no check of its own, so a decision that is not an install has
    // to carry a reason.
    return decision.isInstall() ? QStringLiteral("install") : decision.hold->summary();
}

// Without a path the snapshot gets one made from its version, so 1.3 lies at /b/1.3 and the
// expected path in a row tells which version won. Build number and date are the same for each
// snapshot and cannot tip the choice.
RollbackSnapshot snapshot(const QString &version, const QString &path = QString())
{
    return RollbackSnapshot{version, QStringLiteral("1"), path.isEmpty() ? QStringLiteral("/b/") + version : path,
                            kNow, std::nullopt};
}
}

class UpdateSeamsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The rows pin each limit from both sides (59.9 and 60 s of user idleness, 89 and 90 s since
    // work, 119 and 120 s since output) and pin which reason is named when several apply. The text
    // of the reason is compared too, so rewording a summary breaks rows here.
    void idleGate_data()
    {
        QTest::addColumn<QList<AgentActivity>>("agents");
        QTest::addColumn<qint64>("critical");
        QTest::addColumn<double>("userIdle");
        QTest::addColumn<double>("pendingFor"); // seconds the update has waited
        QTest::addColumn<bool>("hostMode");
        QTest::addColumn<QString>("expected");
        using S = SessionState;
        // 259200 seconds, the wait after which the gate changes two of its limits.
        const double h72 = 72 * 3600;
        QTest::newRow("nothing running, idle 60 s") << QList<AgentActivity>{} << qint64(0) << 60.0 << 0.0 << false
                                                    << "install";
        QTest::newRow("idle 59.9 s") << QList<AgentActivity>{} << qint64(0) << 59.9 << 0.0 << false
                                     << "you are still working";
        // Both stamps are only 1 s old and would hold an idle agent; the exited state takes the
        // agent out before its stamps matter.
        QTest::newRow("exited agent printing is ignored")
            << QList<AgentActivity>{agent("A", S::exited, 1, 1)} << qint64(0) << 60.0 << 0.0 << false << "install";
        // Two reasons apply here and host mode is the one named, so it is looked at before the
        // agents.
        QTest::newRow("host mode before a busy agent")
            << QList<AgentActivity>{agent("A", S::generating)} << qint64(0) << 600.0 << 0.0 << true
            << "Quorvane host mode runs on this computer (update it with Install / Update Host)";
        QTest::newRow("critical operation 1 holds") << QList<AgentActivity>{} << qint64(1) << 600.0 << 0.0 << false
                                                    << "a merge or review is in progress";
        // A comes first in the list and would hold as well, yet B is named. The mid-turn rule has
        // to go over the whole list before the waiting rule is tried; a single pass that stopped
        // at the first holding agent would name A.
        QTest::newRow("busy rule beats an earlier waiting agent")
            << QList<AgentActivity>{agent("A", S::needsAttention), agent("B", S::thinking)} << qint64(0) << 600.0
            << 0.0 << false << "B is mid-turn";
        QTest::newRow("waiting on the owner") << QList<AgentActivity>{agent("A", S::needsAttention)} << qint64(0)
                                              << 600.0 << 0.0 << false << "A is waiting on you mid-turn";
        QTest::newRow("busy 89 s ago") << QList<AgentActivity>{agent("A", S::idle, 89)} << qint64(0) << 600.0 << 0.0
                                       << false << "A was working moments ago";
        // At 90 s the work stamp has stopped holding, so the output stamp, 1 s short of its own
        // limit of 120 s, gives the reason.
        QTest::newRow("busy 90 s ago, printed 119 s ago")
            << QList<AgentActivity>{agent("A", S::idle, 90, 119)} << qint64(0) << 600.0 << 0.0 << false
            << "A's terminal is still printing";
        QTest::newRow("printed 120 s ago, owner idle 60 s")
            << QList<AgentActivity>{agent("A", S::idle, 90, 120)} << qint64(0) << 60.0 << 0.0 << false << "install";
        // The age comes out as -30 s, which is below 90 and so holds. A clock that was set back
        // therefore delays an update rather than letting it through.
        QTest::newRow("a stamp in the future counts as recent")
            << QList<AgentActivity>{agent("A", S::idle, -30)} << qint64(0) << 600.0 << 0.0 << false
            << "A was working moments ago";
        QTest::newRow("1 s short of 72 h, output 1 s ago")
            << QList<AgentActivity>{agent("A", S::idle, std::nullopt, 1)} << qint64(0) << 600.0 << h72 - 1 << false
            << "A's terminal is still printing";
        // At 72 h two things change together: output from 1 s ago stops holding, and the user
        // idleness needed rises from 60 to 300 s. That is why 299 s fails here although it would
        // pass for a fresh update.
        QTest::newRow("72 h: output no longer holds, idle 299 s is not enough")
            << QList<AgentActivity>{agent("A", S::idle, std::nullopt, 1)} << qint64(0) << 299.0 << h72 << false
            << "you are still working";
        QTest::newRow("72 h, idle 300 s") << QList<AgentActivity>{agent("A", S::idle, std::nullopt, 1)} << qint64(0)
                                          << 300.0 << h72 << false << "install";
        // The long wait relaxes the output rule but not the mid-turn rule, so an agent at work
        // holds the update however long it has been pending.
        QTest::newRow("300 h never forces past a busy agent")
            << QList<AgentActivity>{agent("A", S::generating)} << qint64(0) << 9999.0 << 300 * 3600.0 << false
            << "A is mid-turn";
        // The wait comes out as -5000 s, far below 72 h, so the ordinary limits apply and recent
        // output still holds.
        QTest::newRow("pending since the future is a fresh update")
            << QList<AgentActivity>{agent("A", S::idle, std::nullopt, 1)} << qint64(0) << 600.0 << -5000.0 << false
            << "A's terminal is still printing";
    }
    void idleGate()
    {
        QFETCH(QList<AgentActivity>, agents);
        QFETCH(qint64, critical);
        QFETCH(double, userIdle);
        QFETCH(double, pendingFor);
        QFETCH(bool, hostMode);
        QFETCH(QString, expected);
        UpdateGateInput input;
        input.agents = agents;
        input.criticalOperations = critical;
        input.userIdle = userIdle;
        input.now = kNow;
        // A wait of 72 h puts pendingSince 259200000 ms before now; a negative one puts it after
        // now.
        input.pendingSince = kNow.addMSecs(qint64(-pendingFor * 1000));
        input.hostModeRunning = hostMode;
        QCOMPARE(outcome(UpdateIdleGate::decide(input)), expected);
    }

    // Covers the two flags the table has no column for. The stalled agent stands first in the
    // list, yet the queued message is the reason named; only with that agent gone does the stalled
    // one show.
    void queuedAndStalledAgentsHold()
    {
        AgentActivity queued = agent("Q", SessionState::idle);
        queued.hasQueuedInput = true;
        AgentActivity stalled = agent("S", SessionState::userInput);
        stalled.isAuthStalled = true;
        UpdateGateInput input;
        // Equal times mean a wait of zero, and 600 s of idleness is beyond both user limits, so
        // only the agents can hold here.
        input.now = input.pendingSince = kNow;
        input.userIdle = 600;
        input.agents = {stalled, queued};
        QCOMPARE(outcome(UpdateIdleGate::decide(input)), QStringLiteral("Q has a queued message"));
        input.agents = {stalled};
        QCOMPARE(outcome(UpdateIdleGate::decide(input)), QStringLiteral("S is waiting on you mid-turn"));
    }

    // When same is true the two spellings must compare equal and neither may sort below the other;
    // otherwise the first must sort below the second.
    void versions_data()
    {
        QTest::addColumn<QString>("lower");
        QTest::addColumn<QString>("higher");
        QTest::addColumn<bool>("same");
        // Parts compare as numbers, 9 below 10; compared as text the order would be reversed.
        QTest::newRow("1.9 < 1.10") << "1.9" << "1.10" << false;
        QTest::newRow("1.2 = 1.2.0") << "1.2" << "1.2.0" << true;
        QTest::newRow("1.2 = 1.02") << "1.2" << "1.02" << true;
        QTest::newRow("empty = 0") << "" << "0" << true;
        QTest::newRow("2.0-beta = 2.0") << "2.0-beta" << "2.0" << true;
        // A part that starts with a letter counts as 0, not as the 3 inside it, which leaves 0
        // below 0.1.
        QTest::newRow("b3 < 0.1") << "b3" << "0.1" << false;
        // The first part is too large for a 64-bit integer. It falls back to 0, so the whole
        // equals 0.1 instead of beating every real version.
        QTest::newRow("overflow counts as 0") << "99999999999999999999.1" << "0.1" << true;
        // The first character is a digit to Unicode but not to ASCII, so a parser built on the
        // Unicode digit test would read 1.5 here.
        QTest::newRow("non-ASCII digits count as 0") << "\u0661.5" << "0.5" << true;
        // An empty part is skipped, not read as 0, which would have given 1.0.2.
        QTest::newRow("1..2 = 1.2") << "1..2" << "1.2" << true;
    }
    void versions()
    {
        QFETCH(QString, lower);
        QFETCH(QString, higher);
        QFETCH(bool, same);
        const AppVersion a(lower), b(higher);
        QCOMPARE(a.isSameVersion(b), same);
        QCOMPARE(a < b, !same);
        // Checked in both cases: equal versions must not sort below each other, and unequal ones
        // must sort one way only.
        QVERIFY(!(b < a));
    }

    // The list keeps its last eight entries. Twelve go in and 5 to 12 remain; blocking 13 then
    // pushes out 5, so 6 is first.
    void quarantine()
    {
        UpdateQuarantine q(QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"});
        QCOMPARE(q.versions, QStringList({"5", "6", "7", "8", "9", "10", "11", "12"}));
        q.block(QStringLiteral("13"));
        QCOMPARE(q.versions.first(), QStringLiteral("6"));
        UpdateQuarantine small(QStringList{"1.2", "0.9"});
        small.block(QStringLiteral("1.2.0"));
        // Blocking 1.2.0 removes the equal entry 1.2 and appends the new spelling, so a version
        // takes one place and counts as the latest blocked.
        QCOMPARE(small.versions, QStringList({"0.9", "1.2.0"}));
        QVERIFY(!small.allows(QStringLiteral("1.2")) && !small.allows(QStringLiteral("1.02")));
        QVERIFY(small.allows(QStringLiteral("1.3")));
        QVERIFY(UpdateQuarantine().allows(QStringLiteral("anything")));
    }

    void rollbackTarget_data()
    {
        QTest::addColumn<QList<RollbackSnapshot>>("snapshots");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QStringList>("quarantined");
        QTest::addColumn<QString>("chosenPath"); // empty: none
        // Listed out of order: the rows below expect the first entry once and the last entry once,
        // so picking by position cannot satisfy both.
        const QList<RollbackSnapshot> three{snapshot("1.3"), snapshot("1.1"), snapshot("1.2")};
        QTest::newRow("highest older one") << three << "1.4" << QStringList{} << "/b/1.3";
        // The quarantine spells it 1.3.0 and the snapshot 1.3. They match as versions, and the
        // next highest, 1.2, is chosen.
        QTest::newRow("quarantined one skipped") << three << "1.4" << QStringList{"1.3.0"} << "/b/1.2";
        QTest::newRow("nothing older") << three << "1.1" << QStringList{} << "";
        QTest::newRow("same version never a target") << QList<RollbackSnapshot>{snapshot("1.4.0")} << "1.4"
                                                     << QStringList{} << "";
        QTest::newRow("first of equal versions")
            << QList<RollbackSnapshot>{snapshot("1.2", "/first"), snapshot("1.2.0", "/second")} << "2.0"
            << QStringList{} << "/first";
        QTest::newRow("no snapshots") << QList<RollbackSnapshot>{} << "2.0" << QStringList{} << "";
    }
    void rollbackTarget()
    {
        QFETCH(QList<RollbackSnapshot>, snapshots);
        QFETCH(QString, current);
        QFETCH(QStringList, quarantined);
        QFETCH(QString, chosenPath);
        const auto chosen = RollbackPlanner::chooseTarget(snapshots, current, UpdateQuarantine(quarantined));
        QCOMPARE(chosen ? chosen->bundlePath : QString(), chosenPath);
    }

    // The quarantine lives in the user defaults; numbers stored by another writer read as
    // their decimal text, other entries are dropped.
    void quarantineInDefaults()
    {
        const QString key = QString::fromLatin1(QRVNUpdateCoordinator::quarantineKey);
        // The number 42 comes back as text, while the boolean has no version to give and is
        // dropped.
        UserDefaults::standard().setValue(key, QJsonArray{QStringLiteral("0.0.1"), 42, true, QStringLiteral("9.9")});
        QCOMPARE(QRVNUpdateCoordinator::loadQuarantine().versions, QStringList({"0.0.1", "42", "9.9"}));
        QRVNUpdateCoordinator::quarantineRunningBuild();
        const QStringList stored = UserDefaults::standard().stringListValue(key).value_or(QStringList());
        QCOMPARE(stored.last(), QRVNUpdater::currentVersion());
        QVERIFY(!QRVNUpdateCoordinator::loadQuarantine().allows(QRVNUpdater::currentVersion()));
        // The defaults outlive this test, and a running version left in the list would stay
        // blocked for tests that run later in the process.
        UserDefaults::standard().remove(key);
    }

    // A fresh coordinator holds nothing; the gate input reads its providers.
    void coordinatorHoldsNothing()
    {
        QRVNUpdateCoordinator coordinator;
        QVERIFY(!coordinator.installHandler());
        QVERIFY(!coordinator.pendingStatusLine());
        // Nothing is pending, so this call has to return without doing anything.
        coordinator.installPendingUpdateNow();
        QVERIFY(!coordinator.hostModeRunningProvider()); // no host lock in the test home
        coordinator.agentsProvider = [] { return QList<AgentActivity>{agent("A", SessionState::thinking)}; };
        coordinator.openReviewPanelsProvider = [] { return qint64(2); };
        coordinator.userIdleProvider = [] { return 42.0; };
        const UpdateGateInput input = coordinator.currentGateInput(kNow);
        QCOMPARE(input.agents.size(), 1);
        QCOMPARE(input.criticalOperations, qint64(2));
        QCOMPARE(input.userIdle, 42.0);
        // With no update pending the wait starts at the time passed in, so it is zero.
        QCOMPARE(input.pendingSince, kNow);
        // The agent is mid-turn as well; the two open review panels count as critical operations,
        // and those are looked at first.
        QCOMPARE(outcome(UpdateIdleGate::decide(input)), QStringLiteral("a merge or review is in progress"));

        QRVNUpdateCoordinator fake;
        QRVNUpdateCoordinator::setShared(&fake);
        QCOMPARE(&QRVNUpdateCoordinator::shared(), &fake);
        // The shared pointer refers to a local object, so it is reset while that object still
        // exists.
        QRVNUpdateCoordinator::setShared(nullptr);
        QVERIFY(&QRVNUpdateCoordinator::shared() != &fake);
    }

    // The notes show as text only (no markup is rendered) and the highest build
    // shown is remembered, whatever order the feed lists them in.
    void whatsNewShowsTextAndRemembersTheBuild()
    {
        QRVNWhatsNewWindow window;
        const QList<ReleaseNote> notes{
            {QStringLiteral("1.4"), 40, QStringLiteral("2026-02-01"),
             QStringLiteral("<p>Faster <b>tabs</b></p><img src=\"http://x/y.png\"><script>x()</script>")},
            {QStringLiteral("1.5"), 55, QStringLiteral("2026-02-20"), QStringLiteral("<ul><li>Crowns</li></ul>")},
        };
        // Builds 40 and 55 go in; the larger number is the one stored, and the image leaves no
        // trace in the text.
        window.present(notes);
        QVERIFY(window.window() && window.window()->isVisible());
        // Tags go and their words stay as words: a script's text is only text here.
        QCOMPARE(window.textView()->toPlainText(),
                 QStringLiteral("v1.4 — 2026-02-01\nFaster tabs\nx()\n\nv1.5 — 2026-02-20\n• Crowns"));
        QVERIFY(window.textView()->isReadOnly());
        QCOMPARE(UserDefaults::standard().integerValue(QString::fromLatin1(QRVNWhatsNewWindow::lastSeenBuildKey)),
                 std::optional<qint64>(55));
        window.window()->close();
        // The window may be let go in a later turn of the event loop, so the check polls.
        QTRY_VERIFY(!window.window());
    }
};

QRVN_TEST(UpdateSeamsTest)
} // namespace TestFile_UpdateSeamsTest

#include "UpdateSeamsTest.moc"
