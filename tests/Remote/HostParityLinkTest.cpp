/*
 * Drives a HostProjectLink through a scripted client and checks what it stores, what it reports
 * and how it marks the mirrored sessions. A test builds a fresh Linked, which queues the replies
 * for one sync and starts the link, then waits in synced() until that queue is used up. Events
 * emitted on the client afterwards are expected to take effect within the same call, so results
 * are compared right away. Restart reports gather in `heard` and sign-in notices in `notices`. The
 * table-driven tests take their rows from the `_data` slot of the same name, while the banner test
 * is one sequence whose steps build on each other.
 */
#include "ScriptedHostClient.h"
#include "TestRegistry.h"

#include "Platform/NotificationCenter.h"
#include "Remote/HostProjectLink.h"
#include "Session.h"
#include "SessionManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace TestFile_HostParityLinkTest {
// The project link's share of what a local window shows around its agents, against a
// scripted host: the host's crown restart events, the catch-up after a sync that finds a
// restart ended while nobody listened, and the sign-in state of mirrored agents with
// its one notice per login page and the banner it gives.
namespace {
// Upper case matters here: the notice identifier in sessionAuth is compared with this exact text,
// while QUuid::toString would give lower case in braces.
const QString kLead = QStringLiteral("5A1B2C3D-0000-4000-8000-0000000000A1");
const QString kHelper = QStringLiteral("5A1B2C3D-0000-4000-8000-0000000000A2");
// Left out of the session list that Linked answers with, so the link has no mirror for it.
const QString kStranger = QStringLiteral("5A1B2C3D-0000-4000-8000-0000000000A9");
const QString kCrown = QStringLiteral("5A1B2C3D-0000-4000-8000-0000000000C1");
// The status the link itself must give a restart that it finds ended during a sync; it is compared
// word for word.
const QString kEnded = QStringLiteral("Перезапуск короны завершился на хосте.");

// Text that does not parse gives an empty object and no error, so a typing slip in a literal shows
// up only as a failed comparison later on.
QJsonObject json(QByteArray text)
{
    // Written with single quotes, which stand for double ones; $LEAD, $HELPER and
    // $STRANGER name the sessions.
    text.replace('\'', '"')
        .replace("$LEAD", kLead.toLatin1())
        .replace("$HELPER", kHelper.toLatin1())
        .replace("$STRANGER", kStranger.toLatin1())
        .replace("$CROWN", kCrown.toLatin1());
    return QJsonDocument::fromJson(text).object();
}

// One entry of the host's session list; its project has to equal the path in the project reply,
// /h/app.
QJsonObject agent(const QString &id, const QString &name)
{
    return {{"id", id}, {"project", "/h/app"}, {"name", name}, {"agent", "claude"}, {"role", "plain"}};
}

// A restart of the crown kCrown as the host words it; `change` replaces or adds keys.
QJsonObject restart(const QString &phase, const QJsonObject &change = {})
{
    QJsonObject r{{"crown", kCrown},          {"project", "/h/app"},  {"name", "crown"},
                  {"phase", phase},           {"status", "Корона подводит итоги — 5с…"},
                  {"brief", "## Что сделано"}, {"has_brief", true},    {"issues", "Нет разделов: Договорённости."},
                  {"summary", "12 строк"},    {"handoff", ".quorvane/handoff.md"}};
    // Runs after the defaults are in place, so a key given in `change` wins: restart("waiting",
    // {{"project", "/h/other"}}) differs from restart("waiting") in its project alone.
    for (auto it = change.begin(); it != change.end(); ++it)
        r.insert(it.key(), it.value());
    return r;
}

// An empty string stands for no restart held, which lets the tables write that case as "".
QString phaseOf(const std::optional<HostCrownRestartInfo> &info)
{
    return info ? HostCrownRestartInfo::phaseRawValue(info->phase) : QString();
}

// A link on a connected scripted host, synced with two agents of /h/app; its sync asks
// "crown.restarts" last and gets `restarts`. `held`: a restart the link followed before.
struct Linked
{
    ScriptedHostClient client;
    SessionManager manager;
    // Declared after the client and the manager because it is given pointers to both; members are
    // destroyed in reverse order, so the link goes first.
    HostProjectLink link;
    QList<HostCrownRestartInfo> heard;
    QStringList notices;
    int changes = 0;

    explicit Linked(const HostClient::Reply &restarts = ScriptedHostClient::ok(json("{'restarts':[]}")),
                    const QJsonObject &held = {})
    {
        client.setState(HostClient::State::connected);
        link.setClient(&client);
        link.setRemote(RemoteProject{QUuid::createUuid(), QStringLiteral("~/app")});
        link.setHostName(QStringLiteral("mini"));
        link.setManager(&manager);
        manager.setHostLink(&link);
        // Seeded before the callback below is set, so the held restart does not turn up in `heard`
        // and the rows list only what the sync reports.
        if (!held.isEmpty())
            link.receiveCrownRestart(held);
        link.onCrownRestart = [this](const HostCrownRestartInfo &info) { heard << info; };
        QObject::connect(&link, &HostProjectLink::notice, &link,
                         [this](const QString &title, const QString &body, const QString &identifier) {
                             // A notice is flattened to title|body|identifier so that one string
                             // comparison covers all three parts.
                             notices << title + QLatin1Char('|') + body + QLatin1Char('|') + identifier;
                         });
        QObject::connect(&link, &HostProjectLink::changed, &link, [this] { ++changes; });
        // The replies must stand in the order in which the sync sends its requests, and all of
        // them are queued before start(). A request added to the sync, or moved within it, needs
        // the same change here, or later requests get answers meant for others.
        client.replies.push_back(ScriptedHostClient::ok(json("{'project':{'path':'/h/app'}}")));
        client.replies.push_back(ScriptedHostClient::ok(
            QJsonObject{{"sessions", QJsonArray{agent(kLead, "lead"), agent(kHelper, "helper")}}}));
        client.replies.push_back(ScriptedHostClient::ok(json("{'decisions':[]}")));
        client.replies.push_back(ScriptedHostClient::ok({})); // git.status
        client.replies.push_back(ScriptedHostClient::ok({})); // worktrees.list
        client.replies.push_back(ScriptedHostClient::ok(json("{'limits':[]}")));
        client.replies.push_back(restarts);
        link.start();
    }
    // True once the sync's last request was answered.
    bool synced()
    {
        // Both conditions are needed: the link's own flag does not show that the final scripted
        // reply was taken, and the empty queue does. After five seconds without both, the result
        // is false and the caller's QVERIFY fails.
        if (!QTest::qWaitFor([this] { return link.synced() && client.replies.empty(); }, 5000))
            return false;
        QCoreApplication::processEvents(); // the last answer comes on the next turn
        return true;
    }
    // The payload is taken by value, so adding the event name leaves the caller's object as it
    // was. The signal is emitted directly, with no turn of the event loop, and the tests check the
    // outcome straight after this call.
    void event(const QString &name, QJsonObject payload)
    {
        payload.insert("event", name);
        Q_EMIT client.eventReceived(payload);
    }
    Session *mirror(const QString &id) { return link.mirrored(QUuid::fromString(id)); }
};

// sessionStateDidChange posts naming one session.
struct StatePosts
{
    int count = 0;
    NotificationCenter::ObserverId id;
    explicit StatePosts(const QUuid &session)
    {
        // The observer captures `this`, so the object must stay where it was built for as long as
        // it is registered; copying it would leave two objects removing one registration.
        id = NotificationCenter::defaultCenter().addObserver(
            Session::sessionStateDidChange, nullptr, nullptr, [this, session](const Notification &note) {
                // Posts about other sessions are passed over. A post without the key yields a null
                // UUID, which matches no real session.
                if (note.userInfo.value(Session::sessionIDKey).toUuid() == session)
                    ++count;
            });
    }
    // The default centre is shared by the whole process and outlives a test row, so an observer
    // left behind would be called with a dangling pointer.
    ~StatePosts() { NotificationCenter::defaultCenter().removeObserver(id); }
};
}


class HostParityLinkTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // "crown.restart" events: only this project's restarts with a known crown and phase
    // count; a finished phase clears the link's record, crown_gone does not.
    void restartEvents_data()
    {
        // `held` is the phase left in the link after the last event, and `heard` is every phase
        // the callback received, in order. A finishing phase therefore shows up in `heard` while
        // `held` is empty.
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QList<QJsonObject>>("restarts");
        QTest::addColumn<QString>("held");
        QTest::addColumn<QStringList>("heard");
        const QJsonObject waiting = restart("waiting");
        QTest::newRow("this project's restart") << true << QList<QJsonObject>{waiting} << "waiting"
                                                << QStringList{"waiting"};
        QTest::newRow("another project's") << true << QList<QJsonObject>{restart("waiting", {{"project", "/h/other"}})}
                                           << "" << QStringList();
        QTest::newRow("before the project is open") << false << QList<QJsonObject>{waiting} << "" << QStringList();
        QTest::newRow("unknown phase") << true << QList<QJsonObject>{restart("paused")} << "" << QStringList();
        QTest::newRow("phase in another case") << true << QList<QJsonObject>{restart("Waiting")} << "" << QStringList();
        // "crown" is a string but no UUID, so the event names no crown and is dropped whole.
        QTest::newRow("no crown") << true << QList<QJsonObject>{restart("waiting", {{"crown", "crown"}})} << ""
                                  << QStringList();
        // The empty object is a marker: the test turns it into an event whose "restart" is a plain
        // string.
        QTest::newRow("no restart object") << true << QList<QJsonObject>{QJsonObject()} << "" << QStringList();
        QTest::newRow("crown gone stays") << true << QList<QJsonObject>{waiting, restart("crown_gone")} << "crown_gone"
                                          << QStringList{"waiting", "crown_gone"};
        QTest::newRow("done ends it") << true << QList<QJsonObject>{waiting, restart("done")} << ""
                                      << QStringList{"waiting", "done"};
        QTest::newRow("failed ends it") << true << QList<QJsonObject>{restart("stalled"), restart("failed")} << ""
                                        << QStringList{"stalled", "failed"};
        QTest::newRow("cancelled ends it") << true << QList<QJsonObject>{restart("ready"), restart("cancelled")} << ""
                                           << QStringList{"ready", "cancelled"};
    }
    void restartEvents()
    {
        QFETCH(bool, opened);
        QFETCH(QList<QJsonObject>, restarts);
        QFETCH(QString, held);
        QFETCH(QStringList, heard);
        Linked s;
        QVERIFY(s.synced());
        // Has to come after the sync, since the project reply is what gives the link its path;
        // without a path no event can be matched to this project.
        if (!opened)
            s.link.setHostPath(std::nullopt);
        for (const QJsonObject &r : restarts)
            s.event("crown.restart", r.isEmpty() ? json("{'restart':'waiting'}") : QJsonObject{{"restart", r}});
        QCOMPARE(phaseOf(s.link.crownRestart()), held);
        QStringList phases;
        for (const HostCrownRestartInfo &info : s.heard)
            phases << HostCrownRestartInfo::phaseRawValue(info.phase);
        QCOMPARE(phases, heard);
    }

    // The catch-up at each sync: the host's list of this project's restarts under way
    // replaces what the link held; a followed restart missing from it ended on the host.
    void catchUp_data()
    {
        QTest::addColumn<QJsonObject>("held");
        QTest::addColumn<HostClient::Reply>("answer");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QStringList>("heard"); // "phase|status"
        // Wraps the entries as a successful reply. An empty array still carries the "restarts"
        // key, which is what sets it apart from the bare ok({}) in the last row.
        const auto list = [](const QJsonArray &restarts) { return ScriptedHostClient::ok({{"restarts", restarts}}); };
        const QString ended = "done|" + kEnded;
        QTest::newRow("nothing followed, nothing runs") << QJsonObject() << list({}) << "" << QStringList();
        QTest::newRow("followed, nothing runs") << restart("waiting") << list({}) << "" << QStringList{ended};
        QTest::newRow("followed crown_gone, nothing runs") << restart("crown_gone") << list({}) << ""
                                                           << QStringList{ended};
        // The reply is not empty, but its one entry belongs elsewhere, so after filtering the
        // followed restart counts as ended.
        QTest::newRow("followed, only another project's runs")
            << restart("waiting") << list({restart("waiting", {{"project", "/h/other"}})}) << "" << QStringList{ended};
        QTest::newRow("followed, still runs") << restart("waiting") << list({restart("stalled", {{"status", "тишина"}})})
                                              << "stalled" << QStringList{"stalled|тишина"};
        QTest::newRow("nothing followed, one runs") << QJsonObject() << list({restart("ready", {{"status", "готово"}})})
                                                    << "ready" << QStringList{"ready|готово"};
        // The first three entries fail on an unknown phase, a numeric crown and a value that is no
        // object. None of them stops the loop, so the fourth is still taken and is the only one
        // reported.
        QTest::newRow("unreadable entries are passed over")
            << QJsonObject()
            << list({restart("paused"), restart("waiting", {{"crown", 7}}), QJsonValue("x"),
                     restart("preparing", {{"status", "собираю"}})})
            << "preparing" << QStringList{"preparing|собираю"};
        // A failed request says nothing about the restart, so the held record stays and nothing is
        // reported. Taking the failure for an empty list would announce an end that may not have
        // happened.
        QTest::newRow("followed, the request fails")
            << restart("waiting") << ScriptedHostClient::failed(HostClient::RequestError::Kind::timedOut) << "waiting"
            << QStringList();
        QTest::newRow("followed, an answer without its list") << restart("waiting") << ScriptedHostClient::ok({})
                                                              << "waiting" << QStringList();
    }
    void catchUp()
    {
        QFETCH(QJsonObject, held);
        QFETCH(HostClient::Reply, answer);
        QFETCH(QString, after);
        QFETCH(QStringList, heard);
        Linked s(answer, held);
        QVERIFY(s.synced());
        // The request must carry the path the host answered with, /h/app, and not the ~/app the
        // remote was set up with.
        QCOMPARE(s.client.sent.last().method, QStringLiteral("crown.restarts"));
        QCOMPARE(s.client.sent.last().params, json("{'project':'/h/app'}"));
        QCOMPARE(phaseOf(s.link.crownRestart()), after);
        QStringList got;
        for (const HostCrownRestartInfo &info : s.heard)
            got << HostCrownRestartInfo::phaseRawValue(info.phase) + QLatin1Char('|') + info.status;
        QCOMPARE(got, heard);
        // Only the rows that expect an end go further. value(0) gives an empty string for an empty
        // list, so rows that heard nothing return here too.
        if (got.value(0) != "done|" + kEnded)
            return;
        // The same restart, ended: what the panel needs of it, without the brief.
        const HostCrownRestartInfo &end = s.heard.first();
        QCOMPARE(end.crown, QUuid::fromString(kCrown));
        QCOMPARE(end.project, QStringLiteral("/h/app"));
        QCOMPARE(end.name, QStringLiteral("crown"));
        QCOMPARE(end.issues, QStringLiteral("Нет разделов: Договорённости."));
        QCOMPARE(end.handoff, QStringLiteral(".quorvane/handoff.md"));
        // The held restart had a summary of "12 строк" and a brief; the ended one drops both,
        // while issues and handoff above are carried over.
        QCOMPARE(end.summary, QString());
        QCOMPARE(end.brief, std::nullopt);
        QVERIFY(!end.hasBrief);
    }

    // "session.auth" of the mirrored agent "lead", event by event: the page it stores,
    // the stall it marks, the one notice per new page and the state posts.
    void sessionAuth_data()
    {
        QTest::addColumn<QByteArrayList>("events");
        QTest::addColumn<int>("notices");
        QTest::addColumn<bool>("stalled");
        QTest::addColumn<QString>("page");
        // Counts changes of the stall flag as seen by observers; a login page coming or going adds
        // nothing.
        QTest::addColumn<int>("statePosts");
        const QByteArray page1 = "{'session':'$LEAD','login_url':'https://a.example.test/oauth/1'}";
        const QByteArray page2 = "{'session':'$LEAD','login_url':'https://a.example.test/oauth/2'}";
        const QByteArray stall = "{'session':'$LEAD','auth_stalled':true}";
        // Carries no login_url either, so besides ending a stall it clears a stored page.
        const QByteArray unstall = "{'session':'$LEAD','auth_stalled':false}";
        const QString one = "https://a.example.test/oauth/1";
        QTest::newRow("a login page") << QByteArrayList{page1} << 1 << false << one << 0;
        QTest::newRow("the same page again") << QByteArrayList{page1, page1, page1} << 1 << false << one << 0;
        QTest::newRow("a new page") << QByteArrayList{page1, page2} << 2 << false << "https://a.example.test/oauth/2"
                                    << 0;
        // The middle event clears the stored page, so the same address counts as new when it
        // returns: two notices, against one for three repeats in a row.
        QTest::newRow("a page, gone, back") << QByteArrayList{page1, unstall, page1} << 2 << false << one << 0;
        QTest::newRow("stalled twice") << QByteArrayList{stall, stall} << 0 << true << "" << 1;
        QTest::newRow("the stall ends") << QByteArrayList{stall, unstall} << 0 << false << "" << 2;
        // The second event has no auth_stalled key, which leaves the stall standing, and its page
        // equals the stored one. That gives one notice and one post in total.
        QTest::newRow("stalled with a page, then the page alone")
            << QByteArrayList{"{'session':'$LEAD','auth_stalled':true,'login_url':'https://a.example.test/oauth/1'}",
                              page1}
            << 1 << true << one << 1;
        // The two keys differ on bad input: a flag that is no boolean leaves the stall as it was,
        // while a login_url that is no string clears the page, as a later row shows.
        QTest::newRow("a flag of another type keeps the stall")
            << QByteArrayList{stall, "{'session':'$LEAD','auth_stalled':'no'}"} << 0 << true << "" << 1;
        QTest::newRow("an event without a page clears it") << QByteArrayList{page1, unstall} << 1 << false << "" << 0;
        QTest::newRow("a page of another type is none")
            << QByteArrayList{page1, "{'session':'$LEAD','login_url':7}"} << 1 << false << "" << 0;
        // The checks look at the mirrored "lead", so this row proves that an event for an unknown
        // id neither lands on it nor raises a notice.
        QTest::newRow("a host session not mirrored")
            << QByteArrayList{"{'session':'$STRANGER','auth_stalled':true,'login_url':'https://a.example.test/oauth/1'}"}
            << 0 << false << "" << 0;
        QTest::newRow("a session that is no UUID")
            << QByteArrayList{"{'session':'lead','auth_stalled':true,'login_url':'https://a.example.test/oauth/1'}"}
            << 0 << false << "" << 0;
        QTest::newRow("no session") << QByteArrayList{"{'auth_stalled':true,'login_url':'https://a.example.test/x'}"} << 0
                                    << false << "" << 0;
    }
    void sessionAuth()
    {
        QFETCH(QByteArrayList, events);
        QFETCH(int, notices);
        QFETCH(bool, stalled);
        QFETCH(QString, page);
        QFETCH(int, statePosts);
        Linked s;
        QVERIFY(s.synced());
        Session *lead = s.mirror(kLead);
        QVERIFY(lead);
        // Created after the sync, so posts made while the mirrors were being set up are not
        // counted.
        StatePosts posts(lead->id());
        for (const QByteArray &event : events)
            s.event("session.auth", json(event));
        QCOMPARE(s.notices.size(), notices);
        // Only the first notice is compared in full; for two pages the count above covers the
        // second. The identifier is built from the session and not the page.
        if (notices)
            QCOMPARE(s.notices.first(),
                     "Sign-in needed|lead is waiting for a login — open the login page from its window.|authStall-" + kLead);
        // The stall is kept in two places, on the session and in its host binding, and both must
        // agree.
        QCOMPARE(lead->isAuthStalled(), stalled);
        QCOMPARE(lead->hostBinding()->info.authStalled, stalled);
        QCOMPARE(lead->hostBinding()->info.loginURL.value_or(QString()), page);
        QCOMPARE(posts.count, statePosts);
        QVERIFY(!s.mirror(kHelper)->isAuthStalled());
    }

    // The banner names the first mirror with a page to open before any that only waits,
    // and falls back to the waiting one when the page goes.
    void bannerPrefersAPage()
    {
        Linked s;
        QVERIFY(s.synced());
        QVERIFY(!s.link.authBannerText());
        // The sync may already have emitted changes, so the check is on the difference and not on
        // the total.
        const int before = s.changes;
        s.event("session.auth", json("{'session':'$LEAD','auth_stalled':true}"));
        QCOMPARE(s.changes, before + 1);
        // "helper" comes second in the session list and stalls second, yet it must win because it
        // has a page to open, while "lead" only waits.
        s.event("session.auth", json("{'session':'$HELPER','auth_stalled':true,'login_url':'https://a.example.test/oauth/h'}"));
        const std::optional<HostProjectLink::AuthNeed> need = s.link.authNeed();
        QVERIFY(need);
        QCOMPARE(need->session.data(), s.mirror(kHelper));
        QCOMPARE(need->loginURL, std::optional<QString>("https://a.example.test/oauth/h"));
        QCOMPARE(s.link.authBannerText(),
                 std::optional<QString>("🔒 helper on mini is waiting for a sign-in. Open the login page here, sign in, "
                                        "and paste the code into its tab if the CLI asks for one."));
        // With no login_url in it, this event takes away both the stall and the page of "helper";
        // "lead" is still stalled from the first event and becomes the need again.
        s.event("session.auth", json("{'session':'$HELPER','auth_stalled':false}"));
        QCOMPARE(s.link.authNeed()->session.data(), s.mirror(kLead));
        QCOMPARE(s.link.authBannerText(),
                 std::optional<QString>("🔒 lead on mini needs a sign-in — type /login in its tab; the link will show here."));
        s.event("session.auth", json("{'session':'$LEAD','auth_stalled':false}"));
        QVERIFY(!s.link.authNeed());
    }
};

// Stands inside the namespace so that the bare class name resolves. The .moc include below is
// needed because a Q_OBJECT class is defined in a .cpp, and it sits outside the namespace because
// moc writes qualified names.
QRVN_TEST(HostParityLinkTest)
} // namespace TestFile_HostParityLinkTest

#include "HostParityLinkTest.moc"
