#include "Platform/UserDefaults.h"
#include "ProjectManager.h"
#include "QRVNMainMenu.h"
#include "QRVNSidebar.h"
#include "QRVNWindowController.h"
#include "Remote/RemoteWindowRestore.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XApp.h"
#include "XHarness.h"

#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

#include <csignal>

namespace TestFile_QuitXTest {
// The built application on a real X server: real Ctrl+Shift+T presses open agent
// sessions in the project window, the palette and the menu bar work by key and mouse,
// and SIGTERM saves the tabs and the remote-windows list and ends the process with
// status 0.
namespace {
using namespace XApp;

// A screenshot of the root window, cut to `area`.
QImage screenshotOf(const QString &view, const QRect &area)
{
    if (!XHarness::screenshot(view))
        return {};
    return QImage(XHarness::artifactsDir() + QLatin1Char('/') + view + QStringLiteral(".png")).copy(area);
}

double differingShare(const QImage &a, const QImage &b)
{
    if (a.isNull() || a.size() != b.size())
        return 1;
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x)
            differing += a.pixel(x, y) != b.pixel(x, y);
    }
    return double(differing) / (qint64(a.width()) * a.height());
}

// In window coordinates: a top-level menu's title, or an item of it once it is open
// (the menu bar opens it under the title's left edge).
QPoint menuItemPoint(const QMenuBar &bar, const QString &menuTitle, const QString &item)
{
    for (QAction *top : bar.actions()) {
        if (!top->menu() || top->menu()->title() != menuTitle)
            continue;
        const QRect title = bar.actionGeometry(top);
        const QWidget *window = bar.window();
        if (item.isEmpty())
            return bar.mapTo(window, title.center());
        QMenu *menu = top->menu();
        menu->ensurePolished();
        (void)menu->sizeHint();
        for (QAction *action : menu->actions()) {
            if (action->text().section(QLatin1Char('\t'), 0, 0) == item)
                return bar.mapTo(window, QPoint(title.left(), title.bottom() + 1)) + menu->actionGeometry(action).center();
        }
    }
    return {};
}
}

class QuitXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("QuitXTest"); }

    void shortcutsThenSigterm()
    {
        QRVN_ONLY_UNDER_X();
        QApplication::setQuitOnLastWindowClosed(false);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        const QString project = TestHome::makeDir(QStringLiteral("x-quit-project"));
        ProjectManager::shared().addProject(project);
        ProjectManager::shared().save();
        QFile::remove(RemoteWindowRestore::path());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), TestHome::path());
        environment.insert(QStringLiteral("PATH"), fakeClaudeBin(QStringLiteral("quit-x-bin")) + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        QProcess app;
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(QStringLiteral(QRVN_APP_EXECUTABLE), {});
        QVERIFY(app.waitForStarted(30000));
        auto stopApp = qScopeGuard([&app] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished(30000);
            }
        });

        const std::optional<XWindow> window = openOnlyProjectFromLauncher(QStringLiteral("x-quit-project"));
        QVERIFY(window);
        QTest::qWait(800);
        // Above the quick start's buttons: a click that only gives the window the focus.
        QVERIFY(XHarness::click(window->geometry.topLeft() + QPoint(window->geometry.width() / 2, 150)));
        QTest::qWait(300);

        SessionPersistence &persistence = SessionPersistence::shared();
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+t")));
        QTest::qWait(1500);
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+t")));
        QTest::qWait(1500);
        QVERIFY(XHarness::screenshot(QStringLiteral("shortcut-sessions")));
        // Ctrl+Shift+K opens the window's commands over the terminal.
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+k")));
        QTest::qWait(1000);
        QVERIFY(XHarness::screenshot(QStringLiteral("palette-commands")));
        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTest::qWait(300);

        // The same window in this process at the same size, for where its sidebar and
        // menu items are.
        QRVNWindowController mirror;
        QMenuBar *bar = showMirror(mirror.window(), window->geometry.size());
        QVERIFY(bar);
        // The top of the sidebar's place: once it is hidden, the tab strip and the
        // terminal's first lines move in there.
        const QRect sidebar(mirror.sidebar()->mapTo(mirror.window(), QPoint(0, 0)) + window->geometry.topLeft(),
                            QSize(mirror.sidebar()->width(), 100));

        // Ctrl+Shift+K, "sidebar", Return: the palette's command hides the sidebar.
        const QImage shown = screenshotOf(QStringLiteral("menu-sidebar-shown"), sidebar);
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+k")));
        QTest::qWait(1000);
        QVERIFY(XHarness::type(QStringLiteral("sidebar")));
        QTest::qWait(500);
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTest::qWait(1000);
        const QImage hidden = screenshotOf(QStringLiteral("menu-sidebar-hidden"), sidebar);
        QVERIFY2(differingShare(shown, hidden) > 0.2, "the sidebar's place looks the same after the command");

        // Session ▸ Hide Session by mouse hides the active tab ("1 hidden" on the chip);
        // the saved tabs below show it as dismissed.
        QVERIFY(XHarness::click(window->geometry.topLeft() + menuItemPoint(*bar, QStringLiteral("Session"), QString())));
        QTest::qWait(800);
        QVERIFY(XHarness::click(window->geometry.topLeft() + menuItemPoint(*bar, QStringLiteral("Session"), QStringLiteral("Hide Session"))));
        QTest::qWait(1000);
        QVERIFY(XHarness::screenshot(QStringLiteral("menu-hidden-session")));

        // The open File menu, to look at.
        QVERIFY(XHarness::click(window->geometry.topLeft() + menuItemPoint(*bar, QStringLiteral("File"), QString())));
        QTest::qWait(800);
        QVERIFY(XHarness::screenshot(QStringLiteral("menu-file")));
        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTest::qWait(300);

        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(60000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);

        const std::optional<SessionPersistence::SessionsFile> saved = persistence.loadSessionsFile(project);
        QVERIFY(saved);
        QCOMPARE(saved->sessions.size(), 2);
        QCOMPARE(saved->sessions.at(0).dismissed.value_or(false) + saved->sessions.at(1).dismissed.value_or(false), 1);
        QVERIFY(QFile::exists(RemoteWindowRestore::path()));
        QCOMPARE(RemoteWindowRestore::load(), QStringList());
    }
};

QRVN_TEST(QuitXTest)
} // namespace TestFile_QuitXTest

#include "QuitXTest.moc"
