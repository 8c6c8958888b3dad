#include "Platform/InstallLayout.h"
#include "Platform/UserDefaults.h"
#include "QRVNAppDelegate.h"
#include "QRVNMainMenu.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Updates/QRVNRollbackStore.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/QRVNUpdater.h"
#include "XHarness.h"
#include "AlertAnswerer.h"
#include "MenuWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtTest>

namespace TestFile_RollbackXTest {
// "Roll Back to V…" on a real X server: the item appears once a build is saved, its
// confirmation opens the rollback in a terminal, and when nothing can start it the owner
// is shown the command to run by hand.
namespace {
void writeExecutable(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    // Adds the execute bit to the permissions the file already has; without it the script could
    // not be run as a command.
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeUser);
}
}

class RollbackXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("RollbackXTest"); }

    void rollBackFromMenu_data()
    {
        QTest::addColumn<bool>("starts");
        QTest::newRow("opens in a terminal") << true;
        QTest::newRow("cannot start") << false;
    }
    void rollBackFromMenu()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(bool, starts);
        const QString running = QRVNUpdater::currentVersion();
        // A rollback needs a lower version to go to: with 0.0.1 itself running, the comparison is
        // false and the row is skipped.
        if (!(AppVersion(QStringLiteral("0.0.1")) < AppVersion(running)))
            QSKIP("the running version is not above the saved one");
        // A saved 0.0.1 in an installation of its own.
        const QString data = TestHome::makeDir(starts ? QStringLiteral("x-rollback-starts") : QStringLiteral("x-rollback-fails"));
        QDir().mkpath(data + QStringLiteral("/versions/0.0.1"));
        writeExecutable(data + QStringLiteral("/versions/0.0.1/quorvane"), "#!/bin/sh\nexit 0\n");
        // The failing row names a script file that the test does not create, which is what keeps
        // the rollback from starting.
        const QString script = starts ? QString::fromLatin1(QRVNRollbackStore::defaultScriptResource)
                                      : data + QStringLiteral("/no-script");
        QRVNRollbackStore old(InstallLayout(data, data + QStringLiteral("/versions/0.0.1/quorvane")),
                              {QStringLiteral("0.0.1"), QStringLiteral("0"), QStringLiteral("id"), QString()}, script);
        QVERIFY(old.snapshotCurrentBuild(running));
        // Removes the script at the first store's path, so that the rollback below does not find a
        // copy left from the snapshot.
        QFile::remove(old.scriptPath());
        QRVNRollbackStore store(InstallLayout(data), {running, QStringLiteral("0"), QStringLiteral("id"), QString()},
                                script);
        QRVNRollbackStore::setShared(&store);
        const QString quarantine = QString::fromLatin1(QRVNUpdateCoordinator::quarantineKey);
        // The shared pointer refers to a local store. This guard is declared after the store, so
        // it clears the pointer before the store is destroyed, also when a failed check returns
        // early.
        auto restore = qScopeGuard([&] {
            QRVNRollbackStore::setShared(nullptr);
            UserDefaults::standard().remove(quarantine);
        });

        // A terminal that notes what it was asked to open.
        const QString tools = TestHome::makeDir(QStringLiteral("x-rollback-tools"));
        const QString opened = tools + QStringLiteral("/opened");
        // Both rows use the same tools folder name, and the failing row checks at the end that
        // this file is absent.
        QFile::remove(opened);
        writeExecutable(tools + QStringLiteral("/x-terminal-emulator"),
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened.toUtf8() + "'\n");
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", tools.toUtf8() + ":" + path);
        auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

        QRVNAppDelegate delegate;
        MenuWindow shown;
        QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
        QAction *item = shown.openAppMenuAt(QStringLiteral("Roll Back to 0.0.1…"));
        QMenu *appMenu = shown.menu->appMenu();
        QVERIFY(item && item->isVisible());
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("rollback-menu")));

        // Set up before the click, with one answer for each expected alert: the confirmation, and
        // in the failing row also the message that reports the failure.
        AlertAnswerer answerer;
        answerer.shotPrefix = starts ? QStringLiteral("rollback-starts-alert-") : QStringLiteral("rollback-fails-alert-");
        answerer.answers = {QStringLiteral("Roll Back")};
        if (!starts)
            answerer.answers << QStringLiteral("OK");
        QVERIFY(XHarness::click(appMenu->mapToGlobal(appMenu->actionGeometry(item).center())));
        // An empty list means the last answer was taken; the second condition waits until that
        // alert has closed as well.
        QTRY_VERIFY_WITH_TIMEOUT(answerer.answers.isEmpty() && !QApplication::activeModalWidget(), 20000);

        QCOMPARE(answerer.shown.first().text, QStringLiteral("Roll back to Quorvane 0.0.1?"));
        const QString launcher = data + QStringLiteral("/Rollback/run-rollback.command");
        if (starts) {
            QCOMPARE(answerer.shown.size(), 1);
            // The stand-in terminal makes the file before it writes the arguments into it.
            const auto openedText = [&opened] {
                // A file that is not there yet reads as empty text, so the comparison below is
                // tried again instead of failing at once.
                QFile file(opened);
                return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
            };
            // The terminal is a separate process, hence the retry. It gets two arguments, -e and
            // the launcher's path, and prints each on its own line.
            QTRY_COMPARE(openedText(), QStringLiteral("-e\n") + launcher + QStringLiteral("\n"));
        } else {
            QCOMPARE(answerer.shown.size(), 2);
            QCOMPARE(answerer.shown.at(1).text, QStringLiteral("Could not start the rollback"));
            QCOMPARE(answerer.shown.at(1).informativeText,
                     QStringLiteral("Run it yourself in a terminal:\n") + data +
                         QStringLiteral("/Rollback/quorvane-rollback.sh --to 0.0.1"));
            // A failed start leaves no launcher behind, and the terminal was not called.
            QVERIFY(!QFile::exists(launcher));
            QVERIFY(!QFile::exists(opened));
        }
    }
};

QRVN_TEST(RollbackXTest)
} // namespace TestFile_RollbackXTest

#include "RollbackXTest.moc"
