#include "Platform/UserDefaults.h"
#include "ProjectManager.h"
#include "QRVNProjectLauncher.h"
#include "QRVNTab.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScrollArea>
#include <QtTest>


// The built application on a real X server, driven only from outside: the launcher
// lists a project, a click opens its window, "+" ▸ New Terminal twice gives two shells
// that take typed commands, and a tab's "×" ends its shell. Where to click is read from
// the same widgets built in this process at the same size (they share the code and the
// fonts), since the application's widgets cannot be asked from here.
namespace {
QString runText(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The first X window whose name matches, with its place on the screen.
struct XWindow
{
    QString id;
    QRect geometry;
};
std::optional<XWindow> findWindow(const QString &namePattern)
{
    const QString ids = runText({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), namePattern});
    if (ids.isEmpty())
        return std::nullopt;
    XWindow window{ids.split(QLatin1Char('\n')).last(), {}};
    const QString shell = runText({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window.id});
    QHash<QString, int> values;
    for (const QString &line : shell.split(QLatin1Char('\n')))
        values.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1).toInt());
    window.geometry = QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                            values.value(QStringLiteral("WIDTH")), values.value(QStringLiteral("HEIGHT")));
    return window;
}

bool clickAt(const QPoint &point)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
                                              QStringLiteral("click"), QStringLiteral("1")});
    return process.waitForFinished(30000) && process.exitCode() == 0;
}

QPoint centreIn(QWidget *widget, QWidget *window)
{
    return widget->mapTo(window, widget->rect().center());
}

QString readPid(const QString &file)
{
    QFile pid(file);
    if (!pid.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = pid.readAll();
    return text.endsWith('\n') ? QString::fromUtf8(text).trimmed() : QString();
}

QString noTmuxBin()
{
    const QString bin = TestHome::makeDir(QStringLiteral("launch-no-tmux"));
    QFile tmux(bin + QStringLiteral("/tmux"));
    if (tmux.open(QIODevice::WriteOnly)) {
        tmux.write("#!/bin/sh\nexit 1\n");
        tmux.close();
        tmux.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return bin;
}

// The living processes below `root`, so a test knows when a new tab's shell exists.
int descendantCount(qint64 root)
{
    QMultiHash<qint64, qint64> children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(0) != "Z")
            children.insert(fields.at(1).toLongLong(), pid);
    }
    int count = 0;
    QList<qint64> pending{root};
    while (!pending.isEmpty()) {
        for (qint64 child : children.values(pending.takeFirst())) {
            ++count;
            pending.append(child);
        }
    }
    return count;
}

int visibleWindowsOf(qint64 pid)
{
    const QString ids = runText({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid)});
    return ids.isEmpty() ? 0 : int(ids.split(QLatin1Char('\n')).size());
}

QPushButton *addButtonOf(QRVNTerminalPane *pane)
{
    for (QPushButton *button : pane->findChildren<QPushButton *>()) {
        if (button->text() == QLatin1String("+"))
            return button;
    }
    return nullptr;
}
}

class LaunchXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("LaunchXTest"); }

    void launcherToTwoShells()
    {
        QRVN_ONLY_UNDER_X();
        QApplication::setQuitOnLastWindowClosed(false);
        // The application reads this HOME's settings and project list.
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        const QString project = TestHome::makeDir(QStringLiteral("x-launch-project"));
        ProjectManager::shared().addProject(project);
        ProjectManager::shared().save();

        // Terminal tabs of one folder share the folder's tmux session when tmux is there;
        // a failing tmux first on the PATH gives each tab a shell of its own.
        const QString bin = noTmuxBin();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), TestHome::path());
        environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        QProcess app;
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(QStringLiteral(QRVN_APP_EXECUTABLE), {});
        QVERIFY(app.waitForStarted(30000));
        auto stopApp = qScopeGuard([&app] {
            app.kill();
            app.waitForFinished(30000);
        });

        std::optional<XWindow> launcherWindow;
        QTRY_VERIFY_WITH_TIMEOUT((launcherWindow = findWindow(QStringLiteral("^Quorvane$"))).has_value(), 60000);
        QCOMPARE(launcherWindow->geometry.size(), QSize(QRVNProjectLauncher::windowWidth, QRVNProjectLauncher::windowHeight));
        QTest::qWait(500);
        QVERIFY(XHarness::screenshot(QStringLiteral("launcher")));

        // The project's row, placed as this process places it.
        QRVNProjectLauncher mirror({}, {}, {});
        mirror.window()->setAttribute(Qt::WA_DontShowOnScreen);
        mirror.window()->show();
        QTRY_VERIFY(mirror.window()->isVisible());
        QCOMPARE(mirror.rows().size(), 1);
        QCOMPARE(mirror.rows().first()->name(), QFileInfo(project).fileName());
        const QPoint row = centreIn(mirror.rows().first(), mirror.window());
        QVERIFY(clickAt(launcherWindow->geometry.topLeft() + QPoint(row.x() - 60, row.y())));

        std::optional<XWindow> projectWindow;
        QTRY_VERIFY_WITH_TIMEOUT((projectWindow = findWindow(QStringLiteral("x-launch-project"))).has_value(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!findWindow(QStringLiteral("^Quorvane$")).has_value(), 30000);
        QTest::qWait(800);
        QVERIFY(XHarness::screenshot(QStringLiteral("project-window")));

        // The same window in this process, at the same size, with the same two tabs.
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(project);
        SessionManager::Environment mirrorEnvironment;
        for (const QString &key : environment.keys())
            mirrorEnvironment.insert(key, environment.value(key));
        manager->setParentEnvironment(mirrorEnvironment);
        QWidget *window = controller.window();
        window->setAttribute(Qt::WA_DontShowOnScreen);
        window->resize(projectWindow->geometry.size());
        window->show();
        QTRY_COMPARE(window->size(), projectWindow->geometry.size());
        QRVNTerminalPane *pane = controller.terminalPane();
        QPushButton *add = addButtonOf(pane);
        QVERIFY(add);
        const QPoint origin = projectWindow->geometry.topLeft();
        const QPoint plus = centreIn(add, window);
        const QPoint content = pane->mapTo(window, pane->rect().center());

        // Waits for the menu's window to map before choosing, and for the new shell.
        auto newTerminal = [&](const QString &screenshot) {
            const int windows = visibleWindowsOf(app.processId());
            const int processes = descendantCount(app.processId());
            QVERIFY(clickAt(origin + plus));
            QTRY_VERIFY_WITH_TIMEOUT(visibleWindowsOf(app.processId()) > windows, 30000);
            QTest::qWait(300);
            if (!screenshot.isEmpty())
                QVERIFY(XHarness::screenshot(screenshot));
            // "New Terminal" is the menu's first item.
            QVERIFY(XHarness::key(QStringLiteral("Down")));
            QVERIFY(XHarness::key(QStringLiteral("Return")));
            QTRY_VERIFY_WITH_TIMEOUT(descendantCount(app.processId()) > processes, 60000);
        };
        auto typeInto = [&](const QString &command) {
            return XHarness::type(command) && XHarness::key(QStringLiteral("Return"));
        };

        newTerminal(QStringLiteral("new-tab-menu"));
        if (QTest::currentTestFailed())
            return;
        QTest::qWait(500);
        QVERIFY(clickAt(origin + content));
        QVERIFY(typeInto(QStringLiteral("echo $$ > one.pid")));
        QTRY_VERIFY_WITH_TIMEOUT(!readPid(project + QStringLiteral("/one.pid")).isEmpty(), 60000);

        newTerminal(QString());
        if (QTest::currentTestFailed())
            return;
        QTest::qWait(1000);
        QVERIFY(clickAt(origin + content));
        QVERIFY(typeInto(QStringLiteral("echo $$ > two.pid")));
        QTRY_VERIFY_WITH_TIMEOUT(!readPid(project + QStringLiteral("/two.pid")).isEmpty(), 60000);
        const QString one = readPid(project + QStringLiteral("/one.pid"));
        const QString two = readPid(project + QStringLiteral("/two.pid"));
        QVERIFY2(one != two, qPrintable(one + " " + two));

        // The mirror gets the same two tabs, so their places are known.
        pane->openTerminalTab();
        pane->openTerminalTab();
        QTRY_COMPARE(pane->tabViews().size(), 2);
        QTest::qWait(300);
        QRVNTab *first = pane->tabViews().at(0);
        QRVNTab *second = pane->tabViews().at(1);
        const QPoint firstTitle = first->title()->mapTo(window, QPoint(6, first->title()->height() / 2));
        const QPoint secondClose = centreIn(second->closeButton(), window);

        QVERIFY(clickAt(origin + firstTitle));
        QTest::qWait(1000);
        QVERIFY(XHarness::screenshot(QStringLiteral("two-shell-tabs")));
        QVERIFY(clickAt(origin + content));
        QVERIFY(typeInto(QStringLiteral("echo $$ > again.pid")));
        QTRY_VERIFY_WITH_TIMEOUT(!readPid(project + QStringLiteral("/again.pid")).isEmpty(), 60000);
        QCOMPARE(readPid(project + QStringLiteral("/again.pid")), one);

        QVERIFY(QFile::exists(QStringLiteral("/proc/") + two));
        QVERIFY(clickAt(origin + secondClose));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/") + two), 60000);
        QVERIFY(QFile::exists(QStringLiteral("/proc/") + one));

        // The mirror's shells end with its window.
        window->close();
    }
};

QRVN_TEST(LaunchXTest)
#include "LaunchXTest.moc"
