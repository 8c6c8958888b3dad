/*
 * Drives NotificationManager over a private session bus, where a fake notification service and a
 * launcher listener are its peers, and compares what reaches them with the badge count and the
 * window title. A test builds a Desk, fills it with sessions from short text rows, then changes
 * their states and posts the change for the manager to react to. Calls cross the bus
 * asynchronously, so expected arrivals are polled for, while absences are checked after a fixed
 * wait. The owner notice sink is static and shared by the tests, so it must be empty whenever
 * notices are expected on the bus.
 */
#include "DiagProbe.h"
#include "FakeAgentProvider.h"
#include "NotificationManager.h"
#include "PrivateSessionBus.h"
#include "ProductIdentity.h"
#include "Session.h"
#include "SessionManager.h"
#include "StderrCapture.h"
#include "TestRegistry.h"

#include <QApplication>
#include <QDBusMessage>
#include <QWidget>
#include <QtTest>

#include <memory>

namespace TestFile_NotificationManagerTest {
namespace {

// A project window as the notifications see it: a real offscreen widget and a real manager.
class TestWindow : public NotificationWindow
{
public:
    explicit TestWindow(const QString &title)
    {
        widget.setWindowTitle(title);
        widget.resize(300, 200);
        widget.show();
    }
    // The interface promises a mutable manager from a const getter, hence the cast. It is valid
    // because the windows here are never const objects.
    SessionManager *sessionManager() const override { return const_cast<SessionManager *>(&manager); }
    std::optional<QString> windowTitle() const override { return widget.windowTitle(); }
    void setWindowTitle(const QString &title) override { widget.setWindowTitle(title); }
    // The click test reads QApplication::activeWindow(), which depends on activateWindow();
    // raise() alone only changes the stacking order.
    void bringToFront() override
    {
        widget.show();
        widget.raise();
        widget.activateWindow();
    }
    void switchToSession(qint64 index) override
    {
        // Recorded before the switch, so a request for a tab that is already active shows up as
        // well.
        switched << index;
        manager.switchTo(index);
    }

    QWidget widget;
    SessionManager manager;
    QList<qint64> switched; // every tab a click brought forward, in order
};

std::shared_ptr<FakeAgentProvider> fakeAgent()
{
    auto agent = std::make_shared<FakeAgentProvider>();
    // This is where the "claude" in the expected summary "claude finished" comes from.
    agent->agentId = QStringLiteral("claude");
    return agent;
}

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Two windows on a private bus with a notification service; the first window is key.
struct Desk
{
    // Declared first so that it is destroyed last: members go in reverse order, and the service,
    // launcher and manager below use connections made from this bus.
    PrivateSessionBus bus;
    std::unique_ptr<FakeNotificationService> service;
    std::unique_ptr<LauncherListener> launcher;
    std::unique_ptr<NotificationManager> manager;
    TestWindow first{QStringLiteral("Alpha")};
    TestWindow second{QStringLiteral("Beta")};
    QHash<QString, Session *> byName;

    // When the bus does not run, the service, launcher and manager stay null, so a test must check
    // bus.isRunning() before it touches them. With withService false only the service is null, and
    // a test may put one in later to play a service that starts after the manager.
    explicit Desk(bool withService = true)
    {
        if (!bus.isRunning())
            return;
        if (withService)
            service = std::make_unique<FakeNotificationService>(bus.connect(QStringLiteral("service")));
        launcher = std::make_unique<LauncherListener>(bus.connect(QStringLiteral("launcher")));
        manager = std::make_unique<NotificationManager>(bus.connect(QStringLiteral("app")));
        // The manager asks through these functions instead of holding a list. The key window is
        // given as the first one whatever Qt has activated, so "focused" in these tests means the
        // active tab of first.
        manager->setWindows({[this] { return QList<NotificationWindow *>{&first, &second}; },
                             [this]() -> NotificationWindow * { return &first; }});
    }
    // "Name[=crown][^Parent][!flags]:state"; flags: 2 (second window), s (auth-stalled),
    // u (unrelayed notice).
    void add(const QString &row)
    {
        // The row is taken apart from the outside in. "A^K!s:generating" gives the state
        // "generating", the flags "s", then the parent "K" and the name "A".
        const QString head = row.section(QLatin1Char(':'), 0, 0);
        // The state must be a word that sessionStateFromRawValue knows, because the result is
        // dereferenced at once.
        const SessionState state = *sessionStateFromRawValue(row.section(QLatin1Char(':'), 1));
        const QString flags = head.section(QLatin1Char('!'), 1);
        QString name = head.section(QLatin1Char('!'), 0, 0);
        QString parent;
        if (name.contains(QLatin1Char('^'))) {
            parent = name.section(QLatin1Char('^'), 1);
            name = name.section(QLatin1Char('^'), 0, 0);
        }
        // Looked for only after the flags and the parent are cut off, since the marker has to be
        // at the end of what remains. byName then holds the bare name, which later rows use as
        // "^K" or "K:exited".
        const bool crown = name.endsWith(QLatin1String("=crown"));
        name.remove(QStringLiteral("=crown"));
        TestWindow &window = flags.contains(QLatin1Char('2')) ? second : first;
        auto *s = new Session(name, std::nullopt, fakeAgent());
        s->setManager(&window.manager);
        if (crown)
            s->setRole(SessionRole::orchestrator);
        // The parent has to be in byName already, so a crown's row must come before the rows of
        // its workers.
        if (!parent.isEmpty())
            s->setParentOrchestratorId(byName.value(parent)->id());
        if (flags.contains(QLatin1Char('s')))
            s->setAuthStalledAt(QDateTime::currentDateTimeUtc());
        if (flags.contains(QLatin1Char('u')))
            s->setUnrelayedNoticeAt(QDateTime::currentDateTimeUtc());
        // Set before the session is registered, so the row's state is the one it has when the
        // manager's window first lists it, and not a change that follows.
        s->setState(state);
        window.manager.registerSession(s, false, false);
        byName.insert(name, s);
    }
    void change(const QString &row)
    {
        // Takes the bare name only, without parent or flags: the session added as "W^K:generating"
        // is changed by "W:needsAttention".
        Session *s = byName.value(row.section(QLatin1Char(':'), 0, 0));
        s->setState(*sessionStateFromRawValue(row.section(QLatin1Char(':'), 1)));
        // Posted after the state is set, so whoever listens reads the new state.
        s->postChange(Session::sessionStateDidChange);
    }
};

} // namespace

class NotificationManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qputenv("QRVN_LOG_STDERR", "1");
        // A sink left in place would take the notices before they reach the bus.
        NotificationManager::setOwnerNoticeSink({});
    }

    void stateChangesNotifyAndCount_data()
    {
        QTest::addColumn<QStringList>("sessions"); // "A" is the key window's active tab
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QStringList>("notices"); // "<kind>-<name>"
        QTest::addColumn<int>("badge");

        // Going from generating to userInput counts as finishing. It brings a notice but adds
        // nothing to the badge.
        QTest::newRow("background tab finishes") << QStringList{"A:idle", "B:generating"}
                                                 << QStringList{"B:userInput"} << QStringList{"finished-B"} << 0;
        // The same change in the tab the user is looking at needs no notice.
        QTest::newRow("focused tab finishes: nothing") << QStringList{"A:generating"} << QStringList{"A:userInput"}
                                                       << QStringList{} << 0;
        // Finishing needs a busy state before it; a session that was idle has finished nothing.
        QTest::newRow("idle to userInput: nothing") << QStringList{"A:idle", "B:idle"} << QStringList{"B:userInput"}
                                                    << QStringList{} << 0;
        // While the crown is working, its worker's needsAttention gives neither notice nor badge.
        // The next row differs only in that the crown has exited, and then both appear.
        QTest::newRow("worker of a working crown needs attention: nothing")
            << QStringList{"A:idle", "K=crown:generating", "W^K:generating"} << QStringList{"W:needsAttention"}
            << QStringList{} << 0;
        QTest::newRow("worker of an exited crown needs attention")
            << QStringList{"A:idle", "K=crown:exited", "W^K:generating"} << QStringList{"W:needsAttention"}
            << QStringList{"needsAttention-W"} << 1;
        // No notice, yet a badge of 1: the stall counts in spite of both the focus and the live
        // crown.
        QTest::newRow("auth-stalled focused worker of a live crown counts")
            << QStringList{"K=crown:generating", "A^K!s:generating"} << QStringList{"A:userInput"} << QStringList{}
            << 1;
        // The mark set by the u flag is enough for the badge, although the new state raises no
        // notice.
        QTest::newRow("unrelayed notice counts") << QStringList{"A:idle", "B!u:idle"} << QStringList{"B:thinking"}
                                                 << QStringList{} << 1;
        // X is in the second window, so 3 is reached only by adding up both windows: B and C in
        // the first, X in the second.
        QTest::newRow("three in two windows need attention")
            << QStringList{"A:idle", "B:generating", "C:generating", "X!2:generating"}
            << QStringList{"B:needsAttention", "C:needsAttention", "X:needsAttention"}
            << QStringList{"needsAttention-B", "needsAttention-C", "needsAttention-X"} << 3;
        // C shows that needsAttention is also a state from which reaching userInput counts as
        // finishing, while B, going back to work, gives no notice.
        QTest::newRow("all leave attention: badge gone")
            << QStringList{"A:idle", "B:needsAttention", "C:needsAttention"}
            << QStringList{"B:generating", "C:userInput"} << QStringList{"finished-C"} << 0;
    }

    void stateChangesNotifyAndCount()
    {
        QFETCH(QStringList, sessions);
        QFETCH(QStringList, changes);
        QFETCH(QStringList, notices);
        QFETCH(int, badge);
        Desk desk;
        if (!desk.bus.isRunning())
            QSKIP("dbus-daemon could not be started");
        QVERIFY(desk.service->isRegistered());
        for (const QString &row : sessions)
            desk.add(row);
        // Looked up by position because A is not always the first row: in the auth-stalled case K
        // is added before it and A has index 1.
        if (Session *a = desk.byName.value(QStringLiteral("A")))
            desk.first.manager.switchTo(desk.first.manager.sessions().indexOf(a));
        // The first look at every session, then only what the changes bring.
        QTRY_VERIFY(desk.manager->badgeCount() >= 0 && !desk.launcher->updates.isEmpty());
        // Leaves time for notices caused by the starting states, so that the clear drops them too.
        // One arriving later would be counted with the changes.
        QTest::qWait(200);
        desk.service->calls.clear();
        for (const QString &row : changes)
            desk.change(row);

        QStringList expectedIds;
        for (const QString &n : notices)
            expectedIds << n.section('-', 0, 0) + '-' + uuidText(desk.byName.value(n.section('-', 1))->id());
        QTRY_COMPARE_WITH_TIMEOUT(desk.service->calls.size(), notices.size(), 10000);
        QTRY_COMPARE(desk.manager->badgeCount(), badge);
        // The update travels over the bus and can arrive after badgeCount() is already right, so
        // it is polled for on its own. The visible flag and the application address belong to the
        // same update and can then be compared directly.
        QTRY_COMPARE(desk.launcher->updates.last().second.value("count").toLongLong(), qint64(badge));
        QCOMPARE(desk.launcher->updates.last().second.value("count-visible").toBool(), badge > 0);
        QCOMPARE(desk.launcher->updates.last().first,
                 QStringLiteral("application://") + ProductIdentity::current().bundleId + QStringLiteral(".desktop"));
        // With a badge of 3 the title reads "(3) Alpha"; at 0 the prefix must be gone, not "(0)
        // Alpha".
        QCOMPARE(desk.first.widget.windowTitle(),
                 badge > 0 ? QStringLiteral("(%1) Alpha").arg(badge) : QStringLiteral("Alpha"));
        // Calls are matched by position, so a row must list its notices in the order of the
        // changes that cause them.
        for (int i = 0; i < notices.size(); ++i) {
            const FakeNotificationService::Call &call = desk.service->calls.at(i);
            const QString name = notices[i].section('-', 1);
            if (notices[i].startsWith("finished")) {
                QCOMPARE(call.summary, QStringLiteral("claude finished"));
                QCOMPARE(call.body, name + QStringLiteral(" is waiting for input"));
            } else {
                QCOMPARE(call.summary, QStringLiteral("Session needs attention"));
                QCOMPARE(call.body, name + QStringLiteral(" \u2014 permission prompt or error"));
            }
            QVERIFY(call.actions.contains(QStringLiteral("default")));
        }
        // The poll above stops as soon as the count is reached; this second look catches a surplus
        // notice that comes later.
        QTest::qWait(300);
        QCOMPARE(desk.service->calls.size(), notices.size());
    }

    // A closed session's entry goes: a new session starts from idle, so reaching
    // userInput from idle raises nothing while a session seen busy before does.
    void closedSessionsAreForgotten()
    {
        Desk desk;
        if (!desk.bus.isRunning())
            QSKIP("dbus-daemon could not be started");
        desk.add("A:idle");
        desk.add("B:generating");
        // Index 1 is B, last seen generating. If that entry survived and were taken for C's, the
        // userInput below would look like a finish.
        desk.first.manager.closeSession(1);
        desk.add("C:idle");
        QTest::qWait(200);
        desk.service->calls.clear();
        desk.change("C:userInput");
        QTest::qWait(300);
        QVERIFY(desk.service->calls.isEmpty());
        // Both changes are posted without returning to the event loop. The busy state must
        // therefore be noted as it is posted; read later, only userInput would be seen and no
        // notice would come.
        desk.change("C:generating");
        desk.change("C:userInput");
        QTRY_COMPARE(desk.service->calls.size(), 1);
    }

    void sameIdentifierReplacesAndMarkupIsEscaped()
    {
        Desk desk;
        if (!desk.bus.isRunning())
            QSKIP("dbus-daemon could not be started");
        // Set before the manager asks, and the wait below lets the answer arrive, so the escaping
        // is tested with the capability already known.
        desk.service->capabilities << QStringLiteral("body-markup");
        desk.manager->requestAuthorization();
        QTest::qWait(300);
        // Back to back: the second is posted before the service has named the first's id.
        desk.manager->sendNotification(QStringLiteral("T"), QStringLiteral("a <b> & c"), QStringLiteral("orphaned-1"));
        // Same identifier as the notice before, so it must carry that notice's service id. That id
        // is known only from the service's reply, so this one has to be held back until then.
        desk.manager->sendNotification(QStringLiteral("T2"), QStringLiteral("x"), QStringLiteral("orphaned-1"));
        desk.manager->sendNotification(QStringLiteral("T3"), QStringLiteral("y"), QStringLiteral("other-1"));
        QTRY_COMPARE(desk.service->calls.size(), 3);
        // T3 has another identifier and need not wait, so it may overtake T2. The calls are
        // therefore found by summary and not by position.
        QHash<QString, FakeNotificationService::Call> bySummary;
        for (const auto &call : desk.service->calls)
            bySummary.insert(call.summary, call);
        QCOMPARE(bySummary[QStringLiteral("T")].body, QStringLiteral("a &lt;b&gt; &amp; c"));
        // In the notification protocol a replaced id of 0 means a new notice; T2 below must name
        // T's id instead.
        QCOMPARE(bySummary[QStringLiteral("T")].replacesId, 0u);
        QCOMPARE(bySummary[QStringLiteral("T2")].replacesId, bySummary[QStringLiteral("T")].id);
        QCOMPARE(bySummary[QStringLiteral("T3")].replacesId, 0u);
    }

    // A name with "<" or "&" in it (a worker's, a host's) must read as text wherever the
    // service renders markup, also when the notice leaves before the service has said so.
    void markupIsEscapedWhereTheServiceReadsIt_data()
    {
        QTest::addColumn<bool>("markup");
        QTest::addColumn<bool>("serviceStartsLater");
        QTest::addColumn<bool>("askedFirst");
        QTest::addColumn<QString>("expected");
        const QString escaped = QStringLiteral("Sadko &lt;b&gt;&amp;&lt;/b&gt; co");
        QTest::newRow("posted while the question is out") << true << false << true << escaped;
        // Nobody calls requestAuthorization here, so sending the notice must itself be enough to
        // learn about the markup.
        QTest::newRow("posted before anyone asked") << true << false << false << escaped;
        // The first question fails because nobody answers it. That failure must not be remembered
        // as "no markup".
        QTest::newRow("service that started after the question failed") << true << true << true << escaped;
        // Escaping here would be wrong as well: the user would read "&lt;b&gt;" letter by letter.
        QTest::newRow("service without markup shows the text as it is")
            << false << false << true << QStringLiteral("Sadko <b>&</b> co");
    }

    void markupIsEscapedWhereTheServiceReadsIt()
    {
        QFETCH(bool, markup);
        QFETCH(bool, serviceStartsLater);
        QFETCH(bool, askedFirst);
        QFETCH(QString, expected);
        StderrCapture err;
        Desk desk(!serviceStartsLater);
        if (!desk.bus.isRunning())
            QSKIP("dbus-daemon could not be started");
        if (serviceStartsLater) {
            // The service may start only after this question has failed, which the log line shows.
            // Started earlier, it could still answer, and the row would test the ordinary case.
            desk.manager->requestAuthorization();
            QTRY_VERIFY_WITH_TIMEOUT(err.text().contains(QStringLiteral("[NotificationManager] Authorization error: ")),
                                     30000);
            desk.service = std::make_unique<FakeNotificationService>(desk.bus.connect(QStringLiteral("service")));
            QVERIFY(desk.service->isRegistered());
        }
        if (markup)
            desk.service->capabilities << QStringLiteral("body-markup");
        // Not waited for on purpose: the notice below is then sent while the answer is still
        // outstanding. In the late case the question has already been asked above.
        if (askedFirst && !serviceStartsLater)
            desk.manager->requestAuthorization();
        desk.manager->sendNotification(QStringLiteral("T"), QStringLiteral("Sadko <b>&</b> co"), QStringLiteral("x-1"));
        QTRY_COMPARE_WITH_TIMEOUT(desk.service->calls.size(), 1, 30000);
        QCOMPARE(desk.service->calls[0].body, expected);
        QCOMPARE(desk.service->calls[0].summary, QStringLiteral("T"));
    }

    void clickBringsTheSessionForward()
    {
        Desk desk;
        if (!desk.bus.isRunning())
            QSKIP("dbus-daemon could not be started");
        desk.add("A:idle");
        desk.add("X!2:idle");
        desk.add("Y!2:generating");
        // X is made the active tab and the other window is activated, so the click has to change
        // both the tab and the window to pass. Y is at index 1.
        desk.second.manager.switchTo(0);
        desk.first.widget.activateWindow();
        desk.change("Y:needsAttention");
        QTRY_COMPARE(desk.service->calls.size(), 1);
        desk.service->click(desk.service->calls[0].id);
        QTRY_COMPARE(desk.second.manager.activeSessionIndex(), 1);
        QTRY_COMPARE(QApplication::activeWindow(), &desk.second.widget);

        // A notice whose session was closed changes nothing.
        desk.second.manager.closeSession(1);
        // Read after the close, because closing the active tab can itself move the index. Only the
        // two activations that follow must leave it alone.
        const qint64 active = desk.second.manager.activeSessionIndex();
        desk.service->click(desk.service->calls[0].id);
        // Goes straight to the handler with a known kind but no valid id behind it, which no
        // session can match.
        desk.manager->handleActivation(QStringLiteral("needsAttention-not-a-uuid"));
        QTest::qWait(300);
        QCOMPARE(desk.second.manager.activeSessionIndex(), active);
    }

    // Any program on the session bus can send the service's signals; only the service's
    // own click may bring a tab forward, also from a service that started after us.
    void clickFromAnotherPeerIsIgnored()
    {
        Desk desk(false);
        if (!desk.bus.isRunning())
            QSKIP("dbus-daemon could not be started");
        // Comes up after the manager was made, so the manager cannot have learned at construction
        // who owns the service name.
        desk.service = std::make_unique<FakeNotificationService>(desk.bus.connect(QStringLiteral("service")));
        QVERIFY(desk.service->isRegistered());
        desk.add("A:idle");
        desk.add("Y:generating");
        desk.add("Z:generating");
        // Called on the manager and not through the window, so first.switched stays empty for the
        // comparison at the end.
        desk.first.manager.switchTo(0);
        desk.change("Y:needsAttention");
        // Waiting for Y's notice before Z changes fixes the order: calls[0] is Y's and calls[1] is
        // Z's.
        QTRY_COMPARE_WITH_TIMEOUT(desk.service->calls.size(), 1, 30000);
        desk.change("Z:needsAttention");
        QTRY_COMPARE_WITH_TIMEOUT(desk.service->calls.size(), 2, 30000);

        QDBusConnection intruder = desk.bus.connect(QStringLiteral("intruder"));
        // Path, interface, member and the notice id are all the real ones, so the sender is the
        // only thing that tells this signal from a true click.
        QDBusMessage spoof = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                        QStringLiteral("org.freedesktop.Notifications"),
                                                        QStringLiteral("ActionInvoked"));
        spoof << desk.service->calls[0].id << QStringLiteral("default");
        QVERIFY(intruder.send(spoof));
        // A call answered by the bus after the signal: the bus has routed the signal before
        // the service's own click below is sent.
        const QDBusMessage roundTrip = intruder.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
        QCOMPARE(roundTrip.type(), QDBusMessage::ReplyMessage);

        desk.service->click(desk.service->calls[1].id);
        // The real click serves as an end mark. Had the earlier signal been accepted, the list
        // would read {1, 2}, because Y is at index 1.
        QTRY_COMPARE_WITH_TIMEOUT(desk.first.switched, QList<qint64>{2}, 30000);
        QCOMPARE(desk.first.manager.activeSessionIndex(), 2);
    }

    void sinkTakesEveryNotice()
    {
        QList<QStringList> sunk;
        // Installed before the Desk is built, since the manager's handling of clicks depends on
        // whether a sink exists when it is made.
        NotificationManager::setOwnerNoticeSink([&sunk](const QString &t, const QString &b, const QString &i) {
            sunk << QStringList{t, b, i};
        });
        // Runs on every way out, including a skip or a failed comparison. Declared after sunk, it
        // removes the lambda before the list it refers to is destroyed.
        auto reset = qScopeGuard([] { NotificationManager::setOwnerNoticeSink({}); });
        Desk desk;
        if (!desk.bus.isRunning())
            QSKIP("dbus-daemon could not be started");
        desk.add("A:idle");
        desk.add("B:generating");
        desk.change("B:needsAttention");
        // Checked without waiting: the sink is called directly while the change is being posted.
        QCOMPARE(sunk.size(), 1);
        QCOMPARE(sunk[0][0], QStringLiteral("Session needs attention"));
        QTest::qWait(300);
        QVERIFY(desk.service->calls.isEmpty());
        // Made with a sink in place, the manager does not answer clicks.
        desk.service->click(1);
        QTest::qWait(300);
        QCOMPARE(desk.first.manager.activeSessionIndex(), 0);
    }

    void withoutServiceNoticesGoToTheLog()
    {
        StderrCapture err;
        {
            Desk desk(false);
            if (!desk.bus.isRunning())
                QSKIP("dbus-daemon could not be started");
            desk.manager->requestAuthorization();
            desk.manager->sendNotification(QStringLiteral("Crown died"), QStringLiteral("first"), QStringLiteral("x-1"));
            desk.manager->sendNotification(QStringLiteral("Crown died"), QStringLiteral("second"), QStringLiteral("x-2"));
            // The bus answers each refused notice on its own; under load the first answer
            // can come after the second.
            QTRY_VERIFY_WITH_TIMEOUT(err.text().contains(QStringLiteral("[NotificationManager] Crown died: first"))
                                         && err.text().contains(QStringLiteral("[NotificationManager] Crown died: second")),
                                     60000);
        }
        // A QDBusConnection made from a name that was never connected is a disconnected one, so
        // this covers having no bus at all, as opposed to a bus without a service.
        NotificationManager noBus{QDBusConnection(QStringLiteral("never-connected"))};
        QVERIFY(!noBus.canUseNotifications());
        noBus.sendNotification(QStringLiteral("Offline"), QStringLiteral("body"), QStringLiteral("x-3"));
        const QString text = err.text();
        QVERIFY(text.contains(QStringLiteral("[NotificationManager] Authorization error: ")));
        QVERIFY(text.contains(QStringLiteral("[NotificationManager] Crown died: first")));
        // The explanation appears once, although three notices from two managers ended up in the
        // log.
        QCOMPARE(text.count(QStringLiteral("notices go to the system log")), 1);
        QVERIFY(text.contains(QStringLiteral("[NotificationManager] Offline: body")));
    }

    void deliveryErrorIsRecordedOnce()
    {
        StderrCapture err;
        Desk desk;
        if (!desk.bus.isRunning())
            QSKIP("dbus-daemon could not be started");
        desk.service->failWith = QStringLiteral("org.example.Error.Full");
        // Earlier tests in the same process may have recorded such events, so only the growth is
        // compared.
        const auto before = DiagProbe::eventsOfKind(QStringLiteral("notification_failed")).size();
        desk.manager->sendNotification(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c-1"));
        desk.manager->sendNotification(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c-2"));
        QTRY_VERIFY(DiagProbe::eventsOfKind(QStringLiteral("notification_failed")).size() > before);
        // Gives the second refusal time to arrive, so that the exact count below would show a
        // second event.
        QTest::qWait(300);
        const auto events = DiagProbe::eventsOfKind(QStringLiteral("notification_failed"));
        QCOMPARE(events.size(), before + 1);
        QVERIFY(events.last().message().contains(QStringLiteral("org.example.Error.Full")));
        // Each refused notice still reaches the log.
        QTRY_COMPARE_WITH_TIMEOUT(err.text().count(QStringLiteral("[NotificationManager] a: b")), 2, 10000);
    }
};

QRVN_TEST(NotificationManagerTest)
} // namespace TestFile_NotificationManagerTest

#include "NotificationManagerTest.moc"
