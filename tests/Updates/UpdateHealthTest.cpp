/*
 * Drives the update health code through user defaults and checks two things: how crashed launches
 * are counted per version, and when a rollback to a saved build is offered. Each test slot takes
 * its rows from the matching _data slot. The rollback test saves a build in a temporary install,
 * makes a recording store the shared one, replays launches, then compares the alerts, the
 * rollbacks asked for and the quarantine. The user defaults and the shared store are process-wide
 * state, so both are put back after use.
 */
#include "Platform/UserDefaults.h"
#include "RollbackFixture.h"
#include "ScriptedDialogPresenter.h"
#include "TestRegistry.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/QRVNUpdateHealth.h"
#include "Updates/QRVNUpdater.h"

#include <QJsonArray>
#include <QtTest>

namespace TestFile_UpdateHealthTest {
namespace {
// A store that records the rollbacks it is asked to start instead of starting them.
struct RecordingStore : QRVNRollbackStore
{
    using QRVNRollbackStore::QRVNRollbackStore;
    QStringList launched;
    bool starts = true;
    bool launchRollback(const std::optional<Snapshot> &target, bool withPreferences) override
    {
        // The suffix is joined before the append, so each request is one entry. A row expecting
        // plain "0.0.9" therefore also checks that preferences were not asked to be rolled back.
        launched << (target ? target->version : QStringLiteral("none")) + (withPreferences ? " with prefs" : "");
        // The request is recorded before this result is given, so a rollback that fails to start
        // still shows up in the list.
        return starts;
    }
};

// Removes the four keys these tests write or check, so that no row sees a count, version or
// quarantine left by another.
void clearDefaults()
{
    for (const char *key : {QRVNUpdateHealth::crashedVersionKey, QRVNUpdateHealth::crashedCountKey,
                            QRVNUpdateCoordinator::installedByUpdateKey, QRVNUpdateCoordinator::quarantineKey})
        UserDefaults::standard().remove(QString::fromLatin1(key));
}
}

// Crashed launches counted per version over the user defaults, and the offer to go back
// to a saved build when an updated one keeps crashing.
class UpdateHealthTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init and cleanup around each data row, not just once per slot, so every row
    // starts from missing keys.
    void init() { clearDefaults(); }
    void cleanup() { clearDefaults(); }

    // Stored version and count before the launch, whether the run before crashed, and the
    // count afterwards.
    void recordLaunch_data()
    {
        QTest::addColumn<QString>("storedVersion"); // empty: missing
        QTest::addColumn<int>("storedCount");
        QTest::addColumn<bool>("crashed");
        QTest::addColumn<int>("count");
        const QString running = QRVNUpdater::currentVersion();
        QTest::newRow("clean run resets") << running << 3 << false << 0;
        QTest::newRow("crash of the same version adds one") << running << 1 << true << 2;
        // The count belongs to one version: 5 crashes of 0.0.9 are dropped and this crash gives 1,
        // not 6.
        QTest::newRow("crash of another version starts at one") << "0.0.9" << 5 << true << 1;
        QTest::newRow("first launch after a crash") << "" << 0 << true << 1;
        // Resuming from -4 would give -3; the expected 1 shows the stored value is taken as 0
        // first.
        QTest::newRow("a negative count reads as none") << running << -4 << true << 1;
    }
    void recordLaunch()
    {
        QFETCH(QString, storedVersion);
        QFETCH(int, storedCount);
        QFETCH(bool, crashed);
        QFETCH(int, count);
        UserDefaults &defaults = UserDefaults::standard();
        if (!storedVersion.isEmpty())
            defaults.setValue(QString::fromLatin1(QRVNUpdateHealth::crashedVersionKey), storedVersion);
        defaults.setValue(QString::fromLatin1(QRVNUpdateHealth::crashedCountKey), storedCount);
        QRVNUpdateHealth().recordLaunch(crashed);
        // QCOMPARE wants both sides to have the same type, hence the cast from the int column.
        QCOMPARE(QRVNUpdateHealth::crashedLaunches(), qint64(count));
        // The running version is stored in every row, including the clean run and the one where no
        // version was stored before.
        QCOMPARE(defaults.stringValue(QString::fromLatin1(QRVNUpdateHealth::crashedVersionKey)),
                 std::optional<QString>(QRVNUpdater::currentVersion()));
    }

    // Launches after crashes, with what the update installed and what is saved.
    void offer_data()
    {
        QTest::addColumn<int>("crashedRuns");
        QTest::addColumn<QString>("installedByUpdate");
        QTest::addColumn<QStringList>("quarantined");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<QStringList>("launched");
        QTest::addColumn<bool>("starts"); // whether the rollback asked for starts
        const QString running = QRVNUpdater::currentVersion();
        QTest::newRow("one crash") << 1 << running << QStringList{} << 0 << false << QStringList{} << true;
        QTest::newRow("two crashes, roll back") << 2 << running << QStringList{} << 0 << true << QStringList{"0.0.9"} << true;
        // The owner is told, with the command to run by hand; the build stays quarantined.
        QTest::newRow("two crashes, roll back, it cannot start")
            << 2 << running << QStringList{} << 0 << true << QStringList{"0.0.9"} << false;
        QTest::newRow("two crashes, keep") << 2 << running << QStringList{} << 1 << true << QStringList{} << true;
        QTest::newRow("not from an update") << 3 << "" << QStringList{} << 0 << false << QStringList{} << true;
        // The running build crashed 3 times, but the update installed a different version, so
        // nothing is offered.
        QTest::newRow("another version came from the update")
            << 3 << running + ".1" << QStringList{} << 0 << false << QStringList{} << true;
        // The fixture saves only 0.0.9, so quarantining it leaves no build to go back to, even
        // after 3 crashes.
        QTest::newRow("only a quarantined save")
            << 3 << running << QStringList{"0.0.9"} << 0 << false << QStringList{} << true;
        QTest::newRow("clean run after crashes") << 0 << running << QStringList{} << 0 << false << QStringList{} << true;
    }
    void offer()
    {
        QFETCH(int, crashedRuns);
        QFETCH(QString, installedByUpdate);
        QFETCH(QStringList, quarantined);
        QFETCH(int, button);
        QFETCH(bool, offered);
        QFETCH(QStringList, launched);
        QFETCH(bool, starts);
        const QString running = QRVNUpdater::currentVersion();

        RollbackFixture install(QStringLiteral("health"));
        install.addVersion(QStringLiteral("0.0.9"));
        // The store is told that 0.0.9 is the running build, so the snapshot below saves 0.0.9 and
        // gives the offer its target.
        RecordingStore store(install.layoutRunning("0.0.9"),
                             QRVNRollbackStore::RunningBuild{"0.0.9", "0", "com.tolquast.quorvane", QString()});
        QVERIFY(store.snapshotCurrentBuild(running));
        store.starts = starts;
        QRVNRollbackStore::setShared(&store);
        // The shared pointer refers to a local. The guard is declared after the store, so it
        // clears the pointer before the store is destroyed, also when a failed check returns
        // early.
        auto restore = qScopeGuard([] { QRVNRollbackStore::setShared(nullptr); });
        UserDefaults &defaults = UserDefaults::standard();
        if (!installedByUpdate.isEmpty())
            defaults.setValue(QString::fromLatin1(QRVNUpdateCoordinator::installedByUpdateKey), installedByUpdate);
        defaults.setValue(QString::fromLatin1(QRVNUpdateCoordinator::quarantineKey), QJsonArray::fromStringList(quarantined));

        ScriptedDialogPresenter presenter;
        // The index follows the order of the alert's buttons: 0 is "Roll Back to 0.0.9", 1 is
        // "Keep This Version".
        presenter.buttons = {button};
        QRVNUpdateHealth health;
        // The launches as the application makes them: one after a run of the older build,
        // then one after each run of this one.
        defaults.setValue(QString::fromLatin1(QRVNUpdateHealth::crashedVersionKey), QStringLiteral("0.0.9"));
        // With 0 crashed runs the loop still makes one clean launch. With 2, the first takes the
        // count from the older version to 1 and the second to 2, which brings the offer.
        for (int run = 0; run < std::max(crashedRuns, 1); ++run) {
            health.recordLaunch(crashedRuns > 0);
            health.offerRollbackIfBuildLooksBroken();
            // No alert may appear before the last launch, so a row that expects an offer has to
            // use exactly 2 crashed runs; the "2 times" in the text below relies on that too.
            if (run + 1 < crashedRuns)
                QCOMPARE(presenter.alerts.size(), 0);
        }

        // No offer means no alert, an offer alone means 1, and a rollback that cannot start adds a
        // second.
        QCOMPARE(presenter.alerts.size(), !offered ? 0 : starts ? 1 : 2);
        QCOMPARE(store.launched, launched);
        if (!offered)
            return;
        const DialogPresenter::Alert &alert = presenter.alerts.first();
        QCOMPARE(alert.style, DialogPresenter::Style::critical);
        QCOMPARE(alert.message, "Quorvane " + running + " keeps crashing");
        QCOMPARE(alert.informativeText,
                 "It has failed to run 2 times since it was installed. Quorvane 0.0.9 is still saved on this computer and "
                 "can be put back.\n\nIf this build ever stops starting altogether, run this in a terminal:\n" +
                     store.scriptPath());
        QCOMPARE(alert.buttons, QStringList({"Roll Back to 0.0.9", "Keep This Version"}));
        const UpdateQuarantine after = QRVNUpdateCoordinator::loadQuarantine();
        // Choosing to roll back quarantines the running version even if the rollback fails to
        // start; keeping it leaves it allowed.
        QCOMPARE(after.allows(running), launched.isEmpty());
        if (starts)
            return;
        const DialogPresenter::Alert &failed = presenter.alerts.at(1);
        QCOMPARE(failed.style, DialogPresenter::Style::warning);
        QCOMPARE(failed.message, QStringLiteral("Could not start the rollback"));
        // Unlike the command in the first alert, this one names the version the owner already
        // chose.
        QCOMPARE(failed.informativeText, "Run it yourself in a terminal:\n" + store.scriptPath() + " --to 0.0.9");
        QCOMPARE(failed.buttons, QStringList({"OK"}));
    }
};

QRVN_TEST(UpdateHealthTest)
} // namespace TestFile_UpdateHealthTest

#include "UpdateHealthTest.moc"
