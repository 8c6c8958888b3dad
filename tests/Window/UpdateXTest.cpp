/*
 * Runs the update features against a real X display: idle time measured from true key events, the
 * question asked before a restart, and the offer to go back after repeated crashes. The two alert
 * tests follow one pattern: they prepare shared state, queue the button to press, trigger the
 * alert and compare its text. Coordinator, rollback store and defaults are process-wide, so scope
 * guards put them back even when a check returns early.
 */
#include "AlertAnswerer.h"
#include "MenuWindow.h"
#include "Platform/InstallLayout.h"
#include "Platform/UserDefaults.h"
#include "Platform/UserIdleTime.h"
#include "QRVNAppDelegate.h"
#include "QRVNMainMenu.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Updates/QRVNRollbackStore.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/QRVNUpdateHealth.h"
#include "Updates/QRVNUpdater.h"
#include "XHarness.h"

#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QtTest>

namespace TestFile_UpdateXTest {
// Updates on a real X server: the owner's key press resets the idle time the gate reads,
// the restart question and the menu's line of a held update, and the offer to roll back a
// build that keeps crashing.
class UpdateXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("UpdateXTest"); }

    // The idle time must first climb to 1.5 s and only then fall below 1 s. Without the climb, the
    // later checks would pass even if the key press had no effect.
    void keyPressResetsIdleTime()
    {
        QRVN_ONLY_UNDER_X();
        UserIdleTime::install();
        QWidget window;
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(XHarness::focus(window));
        // Up to 10 s are allowed, since stray input while the window takes focus starts the count
        // again.
        QTRY_VERIFY_WITH_TIMEOUT(UserIdleTime::seconds() >= 1.5, 10000);
        QVERIFY(UserIdleTime::serverSeconds() >= 1.5);
        QVERIFY(XHarness::key(QStringLiteral("shift")));
        QTRY_VERIFY(UserIdleTime::seconds() < 1.0);
        QVERIFY(UserIdleTime::serverSeconds() < 1.0);
        // The key reached this application too.
        QTRY_VERIFY(UserIdleTime::applicationSeconds() < 1.0);
    }

    // "Install and Relaunch" while an agent is mid-turn: the owner is asked, waits, and
    // the menu then says what the update waits for.
    void restartAlertAndMenuLine()
    {
        QRVN_ONLY_UNDER_X();
        QRVNUpdateCoordinator coordinator(nullptr);
        // The replacements below come after this call, which installs providers of its own and
        // would otherwise overwrite them.
        coordinator.installWindowedProviders();
        coordinator.hostModeRunningProvider = [] { return false; };
        // An empty function keeps the test from raising a desktop notification.
        coordinator.notify = [](const QString &, const QString &, const QString &) {};
        coordinator.agentsProvider = [] {
            AgentActivity claude;
            claude.name = QStringLiteral("Claude 1");
            claude.state = SessionState::generating;
            return QList<AgentActivity>{claude};
        };
        QRVNUpdateCoordinator::setShared(&coordinator);
        // Declared after the coordinator and before the delegate and the menu, so on the way out
        // those two go first, then the shared pointer is cleared, and the coordinator dies last.
        auto restore = qScopeGuard([] { QRVNUpdateCoordinator::setShared(nullptr); });

        QRVNAppDelegate delegate;
        MenuWindow shown;
        QVERIFY(QTest::qWaitForWindowExposed(&shown.window));

        AlertAnswerer answerer;
        answerer.shotPrefix = QStringLiteral("update-restart-alert-");
        // The answer has to be queued beforehand: the alert is shown and answered inside
        // postponeRelaunch, and the checks right after that call do not wait.
        answerer.answers = {QStringLiteral("Wait for a Pause")};
        bool resumed = false;
        const UpdateItem item{QStringLiteral("1.5"), QStringLiteral("1.5"), QUrl(), 1, QByteArray(64, 's')};
        // True means the relaunch was put off. The callback is held for later, so installHandler
        // is set while resumed stays false.
        QVERIFY(coordinator.postponeRelaunch(item, [&resumed] { resumed = true; }));
        QCOMPARE(answerer.shown.size(), 1);
        QCOMPARE(answerer.shown.first().text, QStringLiteral("Restart now?"));
        QCOMPARE(answerer.shown.first().informativeText,
                 QStringLiteral("Quorvane 1.5 is ready, but Claude 1 is mid-turn. Restarting now ends that turn where it "
                                "stands.\n\nQuorvane can wait and install it the moment everything goes quiet."));
        QVERIFY(coordinator.installHandler());
        QVERIFY(!resumed);

        // The line joins the version of the held update with the gate's summary of its reason,
        // here the agent that is mid-turn.
        QAction *line = shown.openAppMenuAt(QStringLiteral("Update 1.5 waiting — Claude 1 is mid-turn"));
        QVERIFY(line && line->isVisible());
        // Gives the open menu time to be painted before the screenshot is taken.
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("update-menu-line")));
        shown.menu->appMenu()->hide();
    }

    // An updated build that crashed at its last two starts offers the saved one.
    void crashLoopAlert()
    {
        QRVN_ONLY_UNDER_X();
        const QString running = QRVNUpdater::currentVersion();
        // A rollback needs a saved version below the running one, and the saved one is fixed at
        // 0.0.1.
        if (!(AppVersion(QStringLiteral("0.0.1")) < AppVersion(running)))
            QSKIP("the running version is not above the saved one");
        const QString data = TestHome::makeDir(QStringLiteral("x-crash-loop"));
        QDir().mkpath(data + QStringLiteral("/versions/0.0.1"));
        QFile old(data + QStringLiteral("/versions/0.0.1/quorvane"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("#!/bin/sh\nexit 0\n");
        old.close();
        // A newly written file has no execute permission, and this one plays the program of the
        // saved version.
        old.setPermissions(old.permissions() | QFile::ExeUser);
        // Two stores work on one data folder. The first poses as build 0.0.1 and saves itself as a
        // snapshot; the second poses as the running build and finds that snapshot as the version
        // to go back to.
        QRVNRollbackStore saved(InstallLayout(data, old.fileName()), {QStringLiteral("0.0.1"), "0", "id", QString()});
        QVERIFY(saved.snapshotCurrentBuild(running));
        QRVNRollbackStore store(InstallLayout(data), {running, "0", "id", QString()});
        QRVNRollbackStore::setShared(&store);
        UserDefaults &defaults = UserDefaults::standard();
        // The guard is declared after the store, so the shared pointer is cleared before the store
        // is destroyed. The keys go too, or a later test would start with a crash on record.
        auto restore = qScopeGuard([&] {
            QRVNRollbackStore::setShared(nullptr);
            for (const char *key : {QRVNUpdateHealth::crashedVersionKey, QRVNUpdateHealth::crashedCountKey,
                                    QRVNUpdateCoordinator::installedByUpdateKey})
                defaults.remove(QString::fromLatin1(key));
        });
        defaults.setValue(QString::fromLatin1(QRVNUpdateCoordinator::installedByUpdateKey), running);
        defaults.setValue(QString::fromLatin1(QRVNUpdateHealth::crashedVersionKey), running);
        // One crash is already on record for this version and recordLaunch(true) adds the second,
        // which is where the "2 times" in the alert comes from.
        defaults.setValue(QString::fromLatin1(QRVNUpdateHealth::crashedCountKey), 1);

        QWidget backdrop;
        backdrop.resize(600, 400);
        backdrop.show();
        QVERIFY(QTest::qWaitForWindowExposed(&backdrop));
        AlertAnswerer answerer;
        answerer.shotPrefix = QStringLiteral("update-crash-loop-alert-");
        answerer.answers = {QStringLiteral("Keep This Version")};
        QRVNUpdateHealth health;
        // The launch must be recorded first: the offer is judged from the count this call leaves
        // behind.
        health.recordLaunch(true);
        health.offerRollbackIfBuildLooksBroken();

        QCOMPARE(answerer.shown.size(), 1);
        QCOMPARE(answerer.shown.first().text, QStringLiteral("Quorvane ") + running + QStringLiteral(" keeps crashing"));
        QVERIFY(answerer.shown.first().informativeText.startsWith(
            QStringLiteral("It has failed to run 2 times since it was installed. Quorvane 0.0.1 is still saved")));
        // Declined: nothing quarantined, nothing launched.
        QVERIFY(QRVNUpdateCoordinator::loadQuarantine().allows(running));
        // This script belongs to carrying out a rollback, so its absence shows that declining
        // started none.
        QVERIFY(!QFile::exists(data + QStringLiteral("/Rollback/run-rollback.command")));
    }
};

QRVN_TEST(UpdateXTest)
} // namespace TestFile_UpdateXTest

#include "UpdateXTest.moc"
