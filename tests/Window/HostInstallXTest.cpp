/*
 * Drives host updates through the real windows while a scripted runner stands in for the commands
 * an update would run. The runner's hold function parks chosen steps in its held list, where an
 * update waits until the test calls the stored callbacks, and its answer function replaces the
 * result of chosen commands. Progress is then read from the Remote Hosts window, the project
 * window's banner and the alerts, which AlertAnswerer answers. HostUpdater is shared by the whole
 * process, so each test sets its runner before any update starts and puts a
 * ProcessHostCommandRunner in its place at the end.
 */
#include "AlertAnswerer.h"
#include "BuildIdentity.h"
#include "Platform/BuildConstants.h"
#include "Platform/UserDefaults.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/RemoteHostStore.h"
#include "ScriptedHostClient.h"
#include "ScriptedHostCommandRunner.h"
#include "SessionManager.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace TestFile_HostInstallXTest {
namespace {
RemoteHost entry(const QString &name, const QString &host)
{
    RemoteHost e;
    // Each call makes a new id, and the store, the link and the updater's state are all looked up
    // by it. A test must therefore keep one entry and pass that same one everywhere.
    e.id = QUuid::createUuid();
    e.name = name;
    e.host = host;
    e.user = QStringLiteral("ann");
    return e;
}

// A project window of a host whose host mode does not run: its banner offers the update.
struct HostWindow
{
    // Members are destroyed in reverse order: the controller goes first, then the link, then the
    // client the link was given by pointer. Keep this order of declaration.
    ScriptedHostClient client;
    HostProjectLink link;
    QRVNWindowController controller;

    explicit HostWindow(const RemoteHost &host)
    {
        client.setState(HostClient::State::hostUnavailable, QStringLiteral("Quorvane host is not running"), 0);
        link.setClient(&client);
        link.setHostName(host.name);
        link.setRemote(RemoteProject{host.id, QStringLiteral("/srv/app")});
        controller.sessionManager()->setRemoteProject(link.remote());
    }
    // This body runs before any member is destroyed, so the window closes while its link and
    // client still exist.
    ~HostWindow() { controller.windowWillClose(); }
    void show()
    {
        controller.window()->show();
        controller.attachHost(&link);
        // As the window's own attach does: the started link follows the host's updates.
        link.start();
    }
};
}

// Installing host mode on a real display: the Remote Hosts window shows an update's
// progress as it goes, and an update started from a host window's banner that fails
// brings up an alert over that window with the host log's end.
class HostInstallXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X_ON_SCREEN("HostInstallXTest", 1400, 800); }

    void progressAndFailure()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        const RemoteHost buildBox = entry(QStringLiteral("build-box"), QStringLiteral("build-box.local"));
        const RemoteHost mini = entry(QStringLiteral("mini"), QStringLiteral("mini.local"));
        QVERIFY(RemoteHostStore::shared().upsert(buildBox).isEmpty());
        QVERIFY(RemoteHostStore::shared().upsert(mini).isEmpty());

        // mini's copy takes its time; build-box has no rsync.
        auto runner = std::make_shared<ScriptedHostCommandRunner>();
        runner->fingerprint = BuildIdentity::current().fingerprint();
        // Holds only the copy whose last argument, the destination, starts with mini's address;
        // the user "ann" comes from entry(). A copy for build-box would not be held.
        runner->hold = [](const QString &kind, const HostInstallPlan::Command &command) {
            return kind == QLatin1String("copy") && command.arguments.last().startsWith(QLatin1String("ann@mini.local:"));
        };
        // Returning nullopt leaves a command without a scripted answer. The address must equal a
        // whole argument, so mini's commands fall through at the first test.
        runner->answer = [](const QString &kind, const HostInstallPlan::Command &command) -> std::optional<ProcessRunner::Result> {
            if (!command.arguments.contains(QStringLiteral("ann@build-box.local")))
                return std::nullopt;
            // Exit code 1 makes build-box fail at its prepare step, and this text becomes the
            // first part of the failure alert.
            if (kind == QLatin1String("prepare"))
                return ScriptedHostCommandRunner::exited(
                    1, QStringLiteral("rsync is missing on the host: install it there (sudo apt install rsync)"));
            if (kind == QLatin1String("tail"))
                return ScriptedHostCommandRunner::ok(QStringLiteral(
                    "quorvane host: listening on /run/user/1000/quorvane/host.sock\nquorvane host: stopping (signal 15)\n"));
            return std::nullopt;
        };
        HostUpdater::shared().setRunner(runner);
        AlertAnswerer answerer;
        // Used in the order the alerts come: the confirmation for mini, the confirmation for
        // build-box, then the failure alert. The checks on answerer.shown below follow the same
        // order.
        answerer.answers = {QStringLiteral("Install / Update"), QStringLiteral("Install / Update"), QStringLiteral("OK")};
        answerer.shotPrefix = QStringLiteral("host-install-");

        // The project window of build-box, whose host does not run.
        HostWindow w(buildBox);
        QWidget *project = w.controller.window();
        // The project window covers x from 10 to about 710 and the Remote Hosts window starts at
        // 860, so neither hides the button that is clicked in the other.
        project->resize(700, 600);
        project->move(10, 10);
        w.show();
        QVERIFY(XHarness::focus(*project));
        QRVNTerminalPane *pane = w.controller.terminalPane();
        QTRY_COMPARE(pane->hostBannerButton()->text(), QStringLiteral("Install / Update"));

        // mini is updated from the Remote Hosts window and stays at its copy.
        QRVNRemoteHostsWindow &hosts = QRVNRemoteHostsWindow::shared();
        hosts.present(mini.id, std::nullopt);
        hosts.window()->move(860, 100);
        QTRY_VERIFY(hosts.window()->isVisible());
        // The clicks go to global screen coordinates, so the move must have taken effect before
        // mapToGlobal is used.
        QTRY_COMPARE(hosts.window()->pos(), QPoint(860, 100));
        QVERIFY(XHarness::focus(*hosts.window()));
        XHarness::click(hosts.installButton->mapToGlobal(hosts.installButton->rect().center()));
        // A filled held list means the update has been confirmed and now stands at its copy step.
        // On a timeout the message gives the status text and the number of alerts so far.
        QTRY_VERIFY2_WITH_TIMEOUT(!runner->held.isEmpty(),
                                  qPrintable(hosts.statusLabel->text() + " / alerts: " + QString::number(answerer.shown.size())),
                                  10000);
        QTRY_COMPARE(hosts.statusLabel->text(),
                     QStringLiteral("Copying quorvane ") + QString::fromUtf8(BuildConstants::version) + "\u2026 (3/7)");
        QVERIFY(!hosts.installButton->isEnabled());

        // build-box is updated from its window's banner, and fails there.
        QVERIFY(XHarness::focus(*project));
        // mini is still held at its copy here, so the two updates overlap and the failure of one
        // must leave the other as it was.
        XHarness::click(pane->hostBannerButton()->mapToGlobal(pane->hostBannerButton()->rect().center()));
        QTRY_COMPARE_WITH_TIMEOUT(answerer.shown.size(), 3, 15000);
        QCOMPARE(answerer.shown[0].text, QStringLiteral("Install / update Quorvane on \u201Cmini\u201D?"));
        QCOMPARE(answerer.shown[1].text, QStringLiteral("Install / update Quorvane on \u201Cbuild-box\u201D?"));
        QCOMPARE(answerer.shown[2].text, QStringLiteral("Updating build-box failed at: Preparing folders"));
        // The alert joins the error of the failed step and the log from the tail command; the
        // log's final newline is not shown.
        QCOMPARE(answerer.shown[2].informativeText,
                 QStringLiteral("rsync is missing on the host: install it there (sudo apt install rsync)\n\nHost log:\n"
                                "quorvane host: listening on /run/user/1000/quorvane/host.sock\n"
                                "quorvane host: stopping (signal 15)"));
        QTRY_VERIFY(!QApplication::activeModalWidget());
        // The Remote Hosts window shows mini, not build-box's failure.
        QVERIFY(hosts.statusLabel->text().startsWith(QLatin1String("Copying quorvane ")));
        QCOMPARE(HostUpdater::shared().state(buildBox.id)->kind, HostUpdateState::Kind::failed);
        QTRY_COMPARE(pane->hostBannerButton()->text(), QStringLiteral("Install / Update"));

        // While mini's copy runs its window's banner would show it; once released the
        // update finishes and the window says so.
        for (const auto &deliver : std::as_const(runner->held))
            deliver();
        // The callbacks have been delivered, and clearing the list keeps them from being called a
        // second time.
        runner->held.clear();
        QTRY_COMPARE_WITH_TIMEOUT(hosts.statusLabel->text(), QStringLiteral("\u2713 Host updated and running."), 10000);
        QVERIFY(hosts.installButton->isEnabled());
        hosts.window()->hide();
        // The updater outlives this test, so the scripted runner must not stay in it.
        HostUpdater::shared().setRunner(std::make_shared<ProcessHostCommandRunner>());
    }

    // Starts the update directly on HostUpdater, so no button is clicked and no confirmation has
    // to be answered. The update is parked at its unit step to read the banner midway, then
    // released to see the link drop its update summary on success.
    void bannerFollowsTheUpdate()
    {
        QRVN_ONLY_UNDER_X();
        const RemoteHost box = entry(QStringLiteral("rack"), QStringLiteral("rack.local"));
        QVERIFY(RemoteHostStore::shared().upsert(box).isEmpty());
        auto runner = std::make_shared<ScriptedHostCommandRunner>();
        runner->fingerprint = BuildIdentity::current().fingerprint();
        runner->hold = [](const QString &kind, const HostInstallPlan::Command &) { return kind == QLatin1String("unit"); };
        HostUpdater::shared().setRunner(runner);

        HostWindow w(box);
        w.show();
        QRVNTerminalPane *pane = w.controller.terminalPane();

        HostUpdater::shared().update(box, {QStringLiteral("/x/quorvane"), QStringLiteral("3.0"), QString()},
                                     QStringLiteral("[Service]\n"), QStringLiteral("/home/me"), QStringLiteral("q"));
        QTRY_VERIFY_WITH_TIMEOUT(!runner->held.isEmpty(), 10000);
        // Compared without waiting: once the unit step is held, the banner must already name it as
        // step 5 of 7.
        QCOMPARE(pane->hostBannerLabel()->text(), QStringLiteral("rack: Writing the service\u2026 (5/7)"));
        // No second update is offered while this one runs.
        QVERIFY(pane->hostBannerButton()->text() != QLatin1String("Install / Update"));
        for (const auto &deliver : std::as_const(runner->held))
            deliver();
        // The updater keeps the state of a finished update, so it can still be read by host id
        // here.
        QTRY_COMPARE(HostUpdater::shared().state(box.id)->kind, HostUpdateState::Kind::succeeded);
        QVERIFY(!w.link.hostUpdateSummary());
        HostUpdater::shared().setRunner(std::make_shared<ProcessHostCommandRunner>());
    }
};

QRVN_TEST(HostInstallXTest)
} // namespace TestFile_HostInstallXTest

#include "HostInstallXTest.moc"
