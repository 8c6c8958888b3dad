/*
 * Checks what a host link shows in its banner while its host is being updated. One test puts a
 * chosen update state in place before the link exists and reads the banner once. The other runs
 * the shared updater against scripted commands, holds it at the copy step, and records the banner
 * at each change signal until the update has succeeded. Both use a client that stays offline
 * throughout, so a banner line that is not the offline text can only come from the update.
 */
#include "HostUpdateUnderWay.h"
#include "ScriptedHostClient.h"
#include "ScriptedHostCommandRunner.h"
#include "TestRegistry.h"

#include "BuildIdentity.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"

#include <QtTest>

#include <memory>

namespace TestFile_HostUpdateBannerTest {

namespace {
// A started link of one host whose client is in the given state.
struct Link
{
    // Declared before the link, which is given a pointer to it: members are destroyed in reverse
    // order, so the client is still there when the link goes. The destructor stops the link before
    // either is destroyed.
    ScriptedHostClient client;
    HostProjectLink link;
    explicit Link(const QUuid &host, HostClient::State state, const QString &stateText = QString())
    {
        // The state is set before the link gets the client and starts, so the first banner read
        // already reflects it and no test has to wait for a change.
        client.setState(state, stateText, 0);
        link.setClient(&client);
        link.setHostName(QStringLiteral("mini"));
        link.setRemote(RemoteProject{host, QStringLiteral("/srv/app")});
        link.start();
    }
    ~Link() { link.stop(); }
    // Turns the action into a word for the data rows: empty for none, "update" for updateHost and
    // "reconnect" for any other value.
    QString action() const
    {
        const auto got = link.bannerAction();
        return !got ? QString()
                    : *got == HostProjectLink::BannerAction::updateHost ? QStringLiteral("update")
                                                                         : QStringLiteral("reconnect");
    }
};
}

// The host banner's update line: read from the host updater's kept state of the link's
// own host each time, so it shows while an update runs, verifies or restarts, whoever
// started it and whenever the window opened, and gives way once the update ended.
class HostUpdateBannerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void updateStates_data()
    {
        QTest::addColumn<std::optional<HostUpdateState>>("state");
        QTest::addColumn<bool>("otherHost");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<QString>("action");
        // The client's state text appears in the brackets at the end. The second test sets no such
        // text and expects the same sentence without them.
        const QString offline =
            QStringLiteral("mini offline — reconnecting. Work continues on the host.  (ssh: timeout)");
        QTest::newRow("no update") << std::optional<HostUpdateState>() << false << offline << "reconnect";
        QTest::newRow("running") << std::optional(HostUpdateState::running(QStringLiteral("Preparing folders"), 2, 7))
                                 << false << QStringLiteral("mini: Preparing folders… (2/7)") << "";
        QTest::newRow("restarting") << std::optional(HostUpdateState::restarting()) << false
                                    << QStringLiteral("mini: Host restarting…") << "";
        // The attempt number, 4 here, is not part of the banner, so retries do not alter the text.
        QTest::newRow("verifying") << std::optional(HostUpdateState::verifying(4)) << false
                                   << QStringLiteral("mini: Waiting for the host to answer…") << "";
        QTest::newRow("succeeded: the client's state again")
            << std::optional(HostUpdateState::succeeded(QStringLiteral("abc"), {})) << false << offline << "reconnect";
        QTest::newRow("failed: the client's state again")
            << std::optional(HostUpdateState::failed(QStringLiteral("Copying quorvane"), QStringLiteral("exit 23"),
                                                     QString()))
            << false << offline << "reconnect";
        // The state is kept under a fresh id that is not the link's. A banner that took any update
        // under way as its own would say "restarting" here.
        QTest::newRow("another host's update")
            << std::optional(HostUpdateState::restarting()) << true << offline << "reconnect";
    }
    void updateStates()
    {
        QFETCH(std::optional<HostUpdateState>, state);
        QFETCH(bool, otherHost);
        QFETCH(QString, banner);
        QFETCH(QString, action);
        const QUuid host = QUuid::createUuid();
        // Kept before the link exists: a window opened mid-update shows it at once.
        std::unique_ptr<HostUpdateUnderWay> kept;
        if (state)
            kept = std::make_unique<HostUpdateUnderWay>(otherHost ? QUuid::createUuid() : host, *state);
        Link l(host, HostClient::State::offline, QStringLiteral("ssh: timeout"));
        QCOMPARE(l.link.bannerText().value_or(QString()), banner);
        QCOMPARE(l.action(), action);
    }

    // A real update of the host, from its first step to its end: every change of its
    // state redraws the banner, which reads the summary of that moment.
    void followsARealUpdate()
    {
        RemoteHost box;
        box.id = QUuid::createUuid();
        box.name = QStringLiteral("mini");
        box.host = QStringLiteral("mini.local");
        box.user = QStringLiteral("ann");
        auto runner = std::make_shared<ScriptedHostCommandRunner>();
        // The scripted host answers with this build's own fingerprint, which is what the updater
        // waits for. With another one the update would end as failed.
        runner->fingerprint = BuildIdentity::current().fingerprint();
        // Answers to the copy command are held back in runner->held until the test delivers them,
        // which freezes the update at step 3 of 7. Other commands are answered without delay.
        runner->hold = [](const QString &kind, const HostInstallPlan::Command &) { return kind == QLatin1String("copy"); };
        HostUpdater::shared().setRunner(runner);

        // Offline, as a host being replaced is for a while.
        Link l(box.id, HostClient::State::offline);
        const QString offline = QStringLiteral("mini offline — reconnecting. Work continues on the host.");
        QStringList seen;
        // Connected before the update starts, because the list below must hold the very first step
        // too.
        connect(&l.link, &HostProjectLink::changed, this,
                [&] { seen << l.link.bannerText().value_or(QString()); });
        HostUpdater::shared().update(box, {QStringLiteral("/x/quorvane"), QStringLiteral("3.0"), QString()},
                                     QStringLiteral("[Service]\n"), QStringLiteral("/home/ann"), QStringLiteral("q"));
        QTRY_VERIFY_WITH_TIMEOUT(!runner->held.isEmpty(), 10000);
        QCOMPARE(l.link.bannerText(), std::optional<QString>(QStringLiteral("mini: Copying quorvane 3.0… (3/7)")));
        QCOMPARE(l.link.bannerAction(), std::nullopt);
        // The exact list also rules out repeated or missing redraws: one entry for each step up to
        // the copy.
        QCOMPARE(seen, (QStringList{QStringLiteral("mini: Checking the host… (1/7)"),
                                    QStringLiteral("mini: Preparing folders… (2/7)"),
                                    QStringLiteral("mini: Copying quorvane 3.0… (3/7)")}));
        for (const auto &deliver : std::as_const(runner->held))
            deliver();
        QTRY_COMPARE_WITH_TIMEOUT(HostUpdater::shared().state(box.id)->kind, HostUpdateState::Kind::succeeded, 10000);
        QVERIFY(seen.contains(QStringLiteral("mini: Host restarting…")));
        // The end of the update must send a change of its own. Otherwise the window would go on
        // showing the last update line although the state has moved on.
        QCOMPARE(seen.last(), offline);
        QCOMPARE(l.link.bannerText(), std::optional<QString>(offline));
        QCOMPARE(l.action(), QStringLiteral("reconnect"));
        // The updater is shared by the whole process, so the scripted runner and the kept state of
        // this host are taken out again for the tests that follow.
        HostUpdater::shared().setRunner(std::make_shared<ProcessHostCommandRunner>());
        HostUpdater::shared().states.remove(box.id);
    }
};

QRVN_TEST(HostUpdateBannerTest)
} // namespace TestFile_HostUpdateBannerTest

#include "HostUpdateBannerTest.moc"
