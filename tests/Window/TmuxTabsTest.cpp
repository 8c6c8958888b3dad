#include "Agent/Terminal/AgentTerminalView.h"
#include "Platform/UserDefaults.h"
#include "PrivateTmux.h"
#include "ProcessScan.h"
#include "ProjectManager.h"
#include "QRVNAppDelegate.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/RemoteWindowRestore.h"
#include "Session.h"
#include "SessionLaunchCommand.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QApplication>
#include <QFileInfo>
#include <QtTest>

namespace TestFile_TmuxTabsTest {
// Terminal tabs of a folder run the real tmux, on a server of the test's own that the tab
// starts and that then also holds a session of the owner's. Closing a tab, its window or
// the application ends the tab's tmux client and nothing else: the server, the owner's
// session and the folder's session live on, and another tab of the folder stays attached.
namespace {
const QString kOwnerSession = QStringLiteral("owner-work");

// "<client pid> <session>" for every client attached to the server.
QStringList clients(const PrivateTmux &tmux)
{
    QString out;
    if (tmux.run({QStringLiteral("list-clients"), QStringLiteral("-F"), QStringLiteral("#{client_pid} #{session_name}")},
                 &out)
        != 0)
        return {};
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int clientsOf(const PrivateTmux &tmux, const QString &session)
{
    int n = 0;
    for (const QString &client : clients(tmux))
        n += client.section(QLatin1Char(' '), 1) == session ? 1 : 0;
    return n;
}

// A window of the folder whose tabs use the test's tmux, with one terminal tab opened.
SessionManager *openFirstTab(QRVNWindowController &controller, const QString &folder, const PrivateTmux &tmux)
{
    SessionManager *manager = controller.sessionManager();
    manager->setProjectDir(folder);
    tmux.applyTo(*manager);
    controller.terminalPane()->openTerminalTab();
    return manager;
}

// The pid of the server on the test's socket; 0 when none answers.
int serverPid(const PrivateTmux &tmux)
{
    QString out;
    if (tmux.run({QStringLiteral("display-message"), QStringLiteral("-p"), QStringLiteral("#{pid}")}, &out) != 0)
        return 0;
    return out.trimmed().toInt();
}
}

class TmuxTabsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        RemoteWindowRestore::setPath(TestHome::makeDir(QStringLiteral("tmux-remote")) + QStringLiteral("/remote_windows.json"));
        if (PrivateTmux::realTmux().isEmpty())
            QSKIP("tmux is not installed");
    }

    void closingEndsOnlyTheTabsClient_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("close the tab") << "tab";
        QTest::newRow("close the window") << "window";
        QTest::newRow("quit") << "quit";
    }
    void closingEndsOnlyTheTabsClient()
    {
        QFETCH(QString, how);
        PrivateTmux tmux(QStringLiteral("tmux-close"));
        const QString folder = TestHome::makeDir(QStringLiteral("tmux-project"));
        const QString tabSession = SessionLaunchCommand::tmuxSessionName(folder);
        QRVNAppDelegate delegate;
        delegate.replaceLaunchStep(QStringLiteral("exit"), [] {});
        delegate.openProject(folder);
        QCOMPARE(delegate.windowControllers().size(), 1);
        QPointer<QRVNWindowController> controller = delegate.windowControllers().first();
        SessionManager *manager = controller->sessionManager();
        tmux.applyTo(*manager);
        controller->terminalPane()->openTerminalTab();
        QCOMPARE(manager->sessions().size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(clientsOf(tmux, tabSession), 1, 30000);
        const int client = clients(tmux).filter(QLatin1Char(' ') + tabSession).first().section(QLatin1Char(' '), 0, 0).toInt();
        QVERIFY(client > 0);
        // The tab started the server; the owner's own work runs on it beside the tab's.
        const int server = serverPid(tmux);
        QVERIFY(server > 0);
        QCOMPARE(tmux.run({"new-session", "-d", "-s", kOwnerSession, "sleep 100000"}), 0);

        if (how == QLatin1String("tab")) {
            manager->closeSession(0);
        } else if (how == QLatin1String("window")) {
            controller->window()->close();
        } else {
            delegate.requestQuit();
            QVERIFY(delegate.isTerminating());
            // What is left of the application goes as the process ends.
            delete controller.data();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessScan::isAlive(client), 30000);
        QTest::qWait(2500); // past the kill that follows a terminate
        QCOMPARE(serverPid(tmux), server);
        QStringList sessions = tmux.sessions();
        sessions.sort();
        QCOMPARE(sessions, QStringList({kOwnerSession, tabSession}));
        QCOMPARE(clientsOf(tmux, tabSession), 0);

        if (controller)
            controller->window()->close();
        QTRY_VERIFY(!controller);
        for (const ProjectManager::Project &project : ProjectManager::shared().projects())
            ProjectManager::shared().removeProject(project.path);
    }

    // Two terminal tabs of one folder share its tmux session; closing the one that started
    // the server leaves the other attached, with its shell answering.
    void secondTabOfTheFolderStaysAttached()
    {
        PrivateTmux tmux(QStringLiteral("tmux-two-tabs"));
        const QString folder = TestHome::makeDir(QStringLiteral("tmux-shared"));
        const QString tabSession = SessionLaunchCommand::tmuxSessionName(folder);
        QRVNWindowController controller;
        SessionManager *manager = openFirstTab(controller, folder, tmux);
        QTRY_COMPARE_WITH_TIMEOUT(clientsOf(tmux, tabSession), 1, 30000);
        QCOMPARE(tmux.run({"new-session", "-d", "-s", kOwnerSession, "sleep 100000"}), 0);
        controller.terminalPane()->openTerminalTab();
        QTRY_COMPARE_WITH_TIMEOUT(clientsOf(tmux, tabSession), 2, 30000);
        QCOMPARE(manager->sessions().size(), 2);
        AgentTerminalView *kept = manager->sessions().at(1)->terminalView();

        manager->closeSession(0);
        QTRY_COMPARE_WITH_TIMEOUT(clientsOf(tmux, tabSession), 1, 30000);
        QTest::qWait(2500); // past the kill that follows a terminate
        QCOMPARE(clientsOf(tmux, tabSession), 1);
        QVERIFY(tmux.sessions().contains(kOwnerSession));
        kept->sendViewInput("echo still-$((6*7))\r");
        QTRY_VERIFY2_WITH_TIMEOUT(kept->currentScreenText().contains(QLatin1String("still-42")),
                                  qPrintable(kept->currentScreenText()), 30000);
        QVERIFY2(!kept->currentScreenText().contains(QLatin1String("[server exited]")), qPrintable(kept->currentScreenText()));
        manager->closeSession(0);
        QTRY_COMPARE_WITH_TIMEOUT(clientsOf(tmux, tabSession), 0, 30000);
    }

    // A session of the owner's whose name begins with the folder's session name (an old
    // one the owner renamed to keep) is not the folder's: the tab makes and attaches the
    // folder's own session and leaves the other alone.
    void sessionNamedLikeTheFoldersIsNotTaken()
    {
        PrivateTmux tmux(QStringLiteral("tmux-prefix"));
        const QString folder = TestHome::makeDir(QStringLiteral("tmux-prefix-project"));
        const QString tabSession = SessionLaunchCommand::tmuxSessionName(folder);
        const QString other = tabSession + QStringLiteral("-old");
        QCOMPARE(tmux.run({"new-session", "-d", "-s", other, "sleep 100000"}), 0);

        QRVNWindowController controller;
        SessionManager *manager = openFirstTab(controller, folder, tmux);
        QTRY_COMPARE_WITH_TIMEOUT(clientsOf(tmux, tabSession), 1, 30000);
        QCOMPARE(clientsOf(tmux, other), 0);
        QString mouse;
        QCOMPARE(tmux.run({"show-options", "-t", "=" + other + ":", "-v", "mouse"}, &mouse), 0);
        QVERIFY2(mouse.trimmed() != QLatin1String("on"), qPrintable(mouse)); // the owner's session keeps its own
        manager->closeSession(0);
        QTRY_COMPARE_WITH_TIMEOUT(clientsOf(tmux, tabSession), 0, 30000);
    }

    // A tab's tmux session carries the tab's own environment, not that of whichever
    // process started the server (here: another run with its own session id and HOME).
    void newSessionTakesTheTabsEnvironment()
    {
        PrivateTmux tmux(QStringLiteral("tmux-env"));
        const QString folder = TestHome::makeDir(QStringLiteral("tmux-env-project"));
        const QString tabSession = SessionLaunchCommand::tmuxSessionName(folder);
        const QByteArray home = qgetenv("HOME");
        qputenv("QRVN_SESSION_ID", "OTHER-RUN");
        qputenv("HOME", "/nonexistent/other-home");
        const int started = tmux.run({"new-session", "-d", "-s", kOwnerSession, "sleep 100000"});
        qunsetenv("QRVN_SESSION_ID");
        qputenv("HOME", home);
        QCOMPARE(started, 0);

        QRVNWindowController controller;
        SessionManager *manager = openFirstTab(controller, folder, tmux);
        QTRY_COMPARE_WITH_TIMEOUT(clientsOf(tmux, tabSession), 1, 30000);
        Session *tab = manager->sessions().first();
        const QString id = tab->id().toString(QUuid::WithoutBraces).toUpper();
        QString shown;
        QCOMPARE(tmux.run({"show-environment", "-t", "=" + tabSession, "QRVN_SESSION_ID"}, &shown), 0);
        QCOMPARE(shown.trimmed(), "QRVN_SESSION_ID=" + id);
        QCOMPARE(tmux.run({"show-environment", "-t", "=" + tabSession, "HOME"}, &shown), 0);
        QCOMPARE(shown.trimmed(), "HOME=" + QString::fromUtf8(home));
        AgentTerminalView *view = tab->terminalView();
        view->sendViewInput("echo \"id:$QRVN_SESSION_ID\"\r");
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains("id:" + id), qPrintable(view->currentScreenText()),
                                  30000);
        manager->closeSession(0);
        QTRY_COMPARE_WITH_TIMEOUT(clientsOf(tmux, tabSession), 0, 30000);
    }
};

QRVN_TEST(TmuxTabsTest)
} // namespace TestFile_TmuxTabsTest

#include "TmuxTabsTest.moc"
