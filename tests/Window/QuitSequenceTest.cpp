#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "HeadlessTab.h"
#include "Session.h"
#include "WithoutTmux.h"
#include "Platform/UserDefaults.h"
#include "ProjectManager.h"
#include "QRVNAppDelegate.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/RemoteWindowRestore.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QApplication>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>
#include <signal.h>
#include <stdexcept>

namespace TestFile_QuitSequenceTest {
namespace {
const QStringList kQuitOrder{"stopOrchestrationServer", "markTerminating",   "saveRemoteWindows",
                             "saveSessions",            "endLocalProcesses", "stopMenuBarStatus",
                             "stopTelemetry",           "stopDiagnostics",   "clearCrashSentinel",
                             "exit"};

// Every quit step replaced by one that writes its name.
void recordQuitSteps(QRVNAppDelegate &delegate, QStringList &ran)
{
    for (const QRVNAppDelegate::LaunchStep &step : delegate.quitSteps()) {
        const QString name = step.name;
        delegate.replaceLaunchStep(name, [&ran, name] {
            ran << name;
            if (name == QLatin1String("markTerminating"))
                throw std::runtime_error("a failing step stops none after it");
        });
    }
}

void launchQuietly(QRVNAppDelegate &delegate)
{
    for (const QRVNAppDelegate::LaunchStep &step : delegate.launchSteps())
        delegate.replaceLaunchStep(step.name, [] {});
    delegate.applicationDidFinishLaunching();
}
}

class QuitSequenceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        RemoteWindowRestore::setPath(TestHome::makeDir(QStringLiteral("quit-remote")) + QStringLiteral("/remote_windows.json"));
    }

    // The steps run in their order, a failing one stops none after it, and asking again
    // runs nothing more.
    void orderOnce()
    {
        QRVNAppDelegate delegate;
        QStringList ran;
        recordQuitSteps(delegate, ran);
        delegate.requestQuit();
        QCOMPARE(ran, kQuitOrder);
        delegate.requestQuit();
        QCOMPARE(ran, kQuitOrder);
    }

    // SIGTERM, SIGINT and the hang-up of the terminal it was started from reach the same
    // sequence through the event loop.
    void signals_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void signals()
    {
        QFETCH(int, signal);
        QRVNAppDelegate delegate;
        launchQuietly(delegate);
        QStringList ran;
        recordQuitSteps(delegate, ran);
        QCOMPARE(::raise(signal), 0);
        QTRY_COMPARE_WITH_TIMEOUT(ran, kQuitOrder, 30000);
        // A second signal while quitting starts nothing again.
        QCOMPARE(::raise(signal), 0);
        QTest::qWait(50);
        QCOMPARE(ran, kQuitOrder);
    }

    // Started under nohup, the hang-up of the terminal is no request to quit: the run goes
    // on as its owner asked.
    void hangUpIgnoredUnderNohup()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction before = {};
        QCOMPARE(::sigaction(SIGHUP, &ignore, &before), 0);
        auto restore = qScopeGuard([&before] { ::sigaction(SIGHUP, &before, nullptr); });
        QRVNAppDelegate delegate;
        launchQuietly(delegate);
        QStringList ran;
        recordQuitSteps(delegate, ran);
        struct sigaction now = {};
        QCOMPARE(::sigaction(SIGHUP, nullptr, &now), 0);
        QVERIFY(now.sa_handler == SIG_IGN);
        QCOMPARE(::raise(SIGHUP), 0);
        QCoreApplication::processEvents();
        QVERIFY(ran.isEmpty());
        QVERIFY(!delegate.isTerminating());
    }

    // The real saving steps: every window's tabs are written, and with no remote window
    // open the remote-windows file holds an empty list, so nothing reopens.
    void savesEveryWindow()
    {
        RemoteWindowRestore::save({QStringLiteral("stale-identity")});
        QRVNAppDelegate delegate;
        delegate.replaceLaunchStep(QStringLiteral("exit"), [] {});
        delegate.openProject(TestHome::makeDir(QStringLiteral("quit-a")));
        delegate.openProject(TestHome::makeDir(QStringLiteral("quit-b")));
        QCOMPARE(delegate.windowControllers().size(), 2);
        int n = 0;
        for (QRVNWindowController *controller : delegate.windowControllers())
            addHeadlessTab(*controller->sessionManager(), QStringLiteral("tab-%1").arg(++n), QStringLiteral("claude"));

        delegate.requestQuit();
        QVERIFY(delegate.isTerminating());
        QCOMPARE(RemoteWindowRestore::load(), QStringList());
        n = 0;
        for (QRVNWindowController *controller : delegate.windowControllers()) {
            SessionManager *manager = controller->sessionManager();
            const std::optional<SessionPersistence::SessionsFile> file =
                manager->persistence().loadSessionsFile(manager->projectKey().value_or(QString()));
            QVERIFY(file);
            QCOMPARE(file->sessions.size(), 1);
            QCOMPARE(file->sessions.first().name, QStringLiteral("tab-%1").arg(++n));
        }
        for (QRVNWindowController *controller : delegate.windowControllers())
            controller->window()->close();
        QTRY_VERIFY(delegate.windowControllers().isEmpty());
        const QList<ProjectManager::Project> projects = ProjectManager::shared().projects();
        for (const ProjectManager::Project &project : projects)
            ProjectManager::shared().removeProject(project.path);
    }

    // A tab closed just before the quit, or before its window closes, stays closed: the
    // autosave that drops it from the file waits a second and goes with the window, so
    // the save at the end must write what the window holds, also when nothing is left.
    void aTabClosedJustBeforeStaysClosed_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::addColumn<bool>("keepOne");
        QTest::newRow("last tab, then quit") << true << false;
        QTest::newRow("last tab, then window closed") << false << false;
        QTest::newRow("one of two, then quit") << true << true;
    }
    void aTabClosedJustBeforeStaysClosed()
    {
        QFETCH(bool, quit);
        QFETCH(bool, keepOne);
        QRVNAppDelegate delegate;
        delegate.replaceLaunchStep(QStringLiteral("exit"), [] {});
        const QString project = TestHome::makeDir(QStringLiteral("quit-closed-tab-") + QTest::currentDataTag());
        delegate.openProject(project);
        QCOMPARE(delegate.windowControllers().size(), 1);
        QRVNWindowController *controller = delegate.windowControllers().first();
        SessionManager *manager = controller->sessionManager();
        SessionPersistence &persistence = manager->persistence();
        Session *closing = addHeadlessTab(*manager, QStringLiteral("closed-by-owner"), QStringLiteral("claude"));
        if (keepOne)
            addHeadlessTab(*manager, QStringLiteral("kept"), QStringLiteral("claude"));
        // The autosave of the new tabs has written them.
        QTRY_VERIFY_WITH_TIMEOUT(persistence.loadSessionsFile(project).has_value(), 20000);
        QCOMPARE(persistence.loadSessionsFile(project)->sessions.size(), keepOne ? 2 : 1);

        manager->closeSession(manager->sessions().indexOf(closing));
        if (quit) {
            delegate.requestQuit();
            QVERIFY(delegate.isTerminating());
        } else {
            QVERIFY(controller->window()->close());
        }
        const std::optional<SessionPersistence::SessionsFile> saved = persistence.loadSessionsFile(project);
        QStringList names;
        for (const SessionPersistence::SavedSession &record : saved ? saved->sessions : QList<SessionPersistence::SavedSession>())
            names << record.name;
        QCOMPARE(names, keepOne ? QStringList{QStringLiteral("kept")} : QStringList());

        for (QRVNWindowController *open : delegate.windowControllers())
            open->window()->close();
        QTRY_VERIFY(delegate.windowControllers().isEmpty());
        ProjectManager::shared().removeProject(project);
    }

    // A helper server that a tab's agent started in a session of its own (as Codex starts
    // its app-server) ends with the quit, as it ends when its tab closes; a daemon the
    // owner started from the tab (tmux's server, a `setsid` job) is left running.
    void quitEndsWhatATabStarted_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("endsWithTheQuit");
        QTest::newRow("agent's app server") << QStringLiteral("codex") << true;
        QTest::newRow("owner's own daemon") << QStringLiteral("own-daemon") << false;
    }

    void quitEndsWhatATabStarted()
    {
        QFETCH(QString, program);
        QFETCH(bool, endsWithTheQuit);
        QRVNAppDelegate delegate;
        delegate.replaceLaunchStep(QStringLiteral("exit"), [] {});
        const QString project = TestHome::makeDir(QStringLiteral("quit-daemon"));
        const QString pidFile = project + QStringLiteral("/daemon.pid");
        // A script named like the program, so that its command line reads as the real one's.
        const QString script = project + QLatin1Char('/') + program;
        {
            QFile file(script);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\nsleep 600\n").arg(pidFile).toUtf8());
        }
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        delegate.openProject(project);
        QCOMPARE(delegate.windowControllers().size(), 1);
        QRVNWindowController *controller = delegate.windowControllers().first();
        SessionManager *manager = controller->sessionManager();
        withoutTmux(*manager);
        Session *shell = manager->createSession(std::make_shared<ShellProvider>(), {});
        QVERIFY(shell && shell->terminalView());
        QTRY_VERIFY_WITH_TIMEOUT(!shell->terminalView()->currentScreenText().trimmed().isEmpty(), 60000);
        shell->terminalView()->sendViewInput(
            QStringLiteral("setsid '%1' app-server --listen unix:// &\r").arg(script).toUtf8());
        QString pid;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QFile file(pidFile);
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                pid = QString::fromUtf8(file.readAll()).trimmed();
                return !pid.isEmpty() && QFile::exists(QStringLiteral("/proc/") + pid);
            }(),
            30000);
        // setsid made it the leader of its own group: the group takes its sleep along.
        auto endDaemon = qScopeGuard([&pid] {
            ::kill(-pid.toInt(), SIGKILL);
            ::kill(pid.toInt(), SIGKILL);
        });

        delegate.requestQuit();
        auto alive = [&pid] {
            QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
            return stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ");
        };
        if (endsWithTheQuit) {
            QTRY_VERIFY_WITH_TIMEOUT(!alive(), 10000);
        } else {
            // Past the tree kill's 2 s grace.
            QTest::qWait(3000);
            QVERIFY(alive());
        }
        controller->window()->close();
        QTRY_VERIFY(delegate.windowControllers().isEmpty());
        ProjectManager::shared().removeProject(project);
    }
};

QRVN_TEST(QuitSequenceTest)
} // namespace TestFile_QuitSequenceTest

#include "QuitSequenceTest.moc"
