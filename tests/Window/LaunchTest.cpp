/*
 * Drives QRVNAppDelegate through launching, opening local and remote projects, reopening windows
 * and restyling terminals, and checks the launcher, the locks and the saved lists that result. The
 * tests share state across the process: the project list, the user defaults, the configuration
 * folder and the file of remote windows. For that reason init empties the project list before each
 * row, and tests that change the rest mostly put it back. LockHolder plays a second process that
 * owns a lock, and ScriptedDialogPresenter answers dialogs; both must be set up before the
 * delegate call they are meant to affect.
 */
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "AppSettings.h"
#include "FifoWait.h"
#include "FlippedStack.h"
#include "HeadlessTab.h"
#include "Platform/NotificationCenter.h"
#include "QRVNTerminalPane.h"
#include "TerminalTheme.h"
#include "Theme.h"
#include "Host/FileLock.h"
#include "Host/ProjectLock.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "ProjectManager.h"
#include "QRVNAppDelegate.h"
#include "QRVNProjectLauncher.h"
#include "QRVNWindowController.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/RemoteHost.h"
#include "Remote/RemoteWindowRestore.h"
#include "ScriptedDialogPresenter.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QThreadPool>
#include <QToolButton>
#include <QScopeGuard>
#include <QtTest>

#include <sys/stat.h>

#include <stdexcept>

namespace TestFile_LaunchTest {
namespace {
// The tests work out lock paths from the delegate's own folder, so that they look at the same
// files as the delegate does.
QString configDir()
{
    return QRVNAppDelegate::configDir();
}

// Another process that holds a lock file until it is killed, having written `holder`
// into it the way the application does.
class LockHolder
{
public:
    LockHolder(const QString &path, const QString &holder)
    {
        // The shell's redirection creates the lock file but not the folders above it.
        QDir().mkpath(QFileInfo(path).path());
        m_process.setProgram(QStringLiteral("/bin/sh"));
        // The path and the text are passed as $1 and $2, so spaces or quotes in them need no
        // escaping; "holder" fills $0. Opening with <> does not truncate the file before the lock
        // is owned. The text is written before "held" is printed. The final exec turns the shell
        // itself into sleep, so killing this one process closes descriptor 9 and frees the lock; a
        // separate child would keep it.
        m_process.setArguments({QStringLiteral("-c"),
                                QStringLiteral("exec 9<>\"$1\"; flock 9; printf '%s\\n' \"$2\" >&9; echo held; exec sleep 600"),
                                QStringLiteral("holder"), path, holder});
        m_process.start();
    }
    ~LockHolder()
    {
        m_process.kill();
        // The lock goes when the process ends, not when the signal is sent. Without this wait the
        // next test could still find the file locked.
        m_process.waitForFinished(30000);
    }
    bool waitHeld()
    {
        for (int i = 0; i < 600 && !m_process.readAllStandardOutput().contains("held"); ++i) {
            // No output together with a process that has ended means the shell failed before it
            // got the lock, for example because flock is not installed.
            if (!m_process.waitForReadyRead(100) && m_process.state() == QProcess::NotRunning)
                return false;
            // The script sends just "held" to standard output, since printf writes to descriptor
            // 9. A complete line is therefore the awaited word, and it is checked here before the
            // loop condition reads the buffer empty.
            if (m_process.canReadLine())
                return true;
        }
        return true;
    }

private:
    QProcess m_process;
};

// Makes itself the shared hosts window for as long as it lives, so requests to show that window
// are recorded instead of opening anything. The destructor clears the shared pointer, which would
// otherwise point at a destroyed object.
class RecordingHostsWindow : public QRVNRemoteHostsWindow
{
public:
    QList<std::pair<std::optional<QUuid>, std::optional<QString>>> presented;
    RecordingHostsWindow() { QRVNRemoteHostsWindow::setShared(this); }
    ~RecordingHostsWindow() override { QRVNRemoteHostsWindow::setShared(nullptr); }
    void present(const std::optional<QUuid> &selecting, const std::optional<QString> &intro) override
    {
        presented.append({selecting, intro});
    }
};

void clearProjects()
{
    // Works on a copy, because removeProject changes the list that is being walked.
    const QList<ProjectManager::Project> projects = ProjectManager::shared().projects();
    for (const ProjectManager::Project &project : projects)
        ProjectManager::shared().removeProject(project.path);
}

// Closes the delegate's windows and waits until it has dropped their controllers. Tests call it
// before they check what closing should have released, such as a lock or an entry in the saved
// list. If the wait fails the test is marked as failed, but only this helper returns; the caller
// carries on.
void closeAll(QRVNAppDelegate &delegate)
{
    // The delegate's own list shrinks as windows close, so the loop runs over a copy.
    const QList<QRVNWindowController *> open = delegate.windowControllers();
    for (QRVNWindowController *controller : open)
        controller->window()->close();
    QTRY_VERIFY(delegate.windowControllers().isEmpty());
}

// Installs only the launch's observers; the rest of the launch is not wanted here.
void launchObserversOnly(QRVNAppDelegate &delegate)
{
    for (const QRVNAppDelegate::LaunchStep &step : delegate.launchSteps()) {
        if (step.name != QLatin1String("observers"))
            delegate.replaceLaunchStep(step.name, [] {});
    }
    // This must run before a test posts a notification, since the observers step is what makes the
    // delegate listen.
    delegate.applicationDidFinishLaunching();
}

QString remoteIdentity(const QUuid &host, const QString &path)
{
    return RemoteProject{host, path}.identity();
}
}

class LaunchTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // closeAll closes the last window again and again; by default Qt would then ask the
        // application to quit in the middle of the run.
        QApplication::setQuitOnLastWindowClosed(false);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        // Points the list at a file in the test home. This has to happen before any test loads or
        // saves it, as opening a remote window already writes to it.
        RemoteWindowRestore::setPath(TestHome::makeDir(QStringLiteral("launch-remote")) + QStringLiteral("/remote_windows.json"));
    }

    // Runs before every row, not just once per test. The tests count launcher rows and expect the
    // newest project first, so leftovers from an earlier row would break them.
    void init() { clearProjects(); }

    // Every step runs, in the launch order, and a step that fails stops none after it.
    void launchOrder()
    {
        QRVNAppDelegate delegate;
        QStringList ran;
        const QStringList expected{
            "activate",      "crashReporter",       "recordLaunch", "offerRollback", "pruneTraces",
            "appearance",    "configMigration",     "notifications", "dictation",    "updater",
            "mainMenu",      "menuBarStatus",       "telemetry",    "orchestrationServer",
            "orchEvents",    "statusLine",          "agentsProbe",  "modelCatalog", "observers",
            "launcher",      "crashPrompt"};
        for (const QRVNAppDelegate::LaunchStep &step : delegate.launchSteps()) {
            const QString name = step.name;
            // The name is captured by value because the step runs long after this loop's variable
            // is gone, whereas ran outlives the launch and is captured by reference.
            delegate.replaceLaunchStep(name, [&ran, name] {
                ran << name;
                // One failing step is second in the order and the other thirteenth. Both record
                // their name before they throw, so a launch that stopped at either would leave a
                // list cut short at that name.
                if (name == QLatin1String("telemetry") || name == QLatin1String("crashReporter"))
                    throw std::runtime_error("refused to start");
            });
        }
        delegate.applicationDidFinishLaunching();
        // Comparing whole lists catches a missing, repeated or misplaced step at once. A step
        // added to the launch must be added to the expected list too.
        QCOMPARE(ran, expected);
    }

    // The agents' version probe may never answer (a tool that hangs on "--version"): the
    // launch waits for it no longer than its time-out and every later step still runs.
    void probeThatNeverAnswers()
    {
        const QString bin = TestHome::makeDir(QStringLiteral("hanging-agents"));
        QFile hang(bin + QStringLiteral("/hang"));
        QVERIFY(hang.open(QIODevice::WriteOnly));
        hang.write("#!/bin/sh\nexec sleep 20\n");
        // Closing flushes the script to the file before anything tries to run it.
        hang.close();
        QVERIFY(hang.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QStringList agents{QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("grok")};
        for (const QString &agent : agents)
            AgentBinaryOverride::set(hang.fileName(), agent);
        // The overrides apply to the whole process. The guard removes them even when a failed
        // check returns from the test early.
        auto restore = qScopeGuard([agents] {
            for (const QString &agent : agents)
                AgentBinaryOverride::set(std::nullopt, agent);
            // The probe's shell is stopped by its own limit; its answer lands before the
            // next test looks at the agents.
            QThreadPool::globalInstance()->waitForDone(60000);
        });

        QRVNAppDelegate delegate;
        QStringList ran;
        QStringList expected;
        for (const QRVNAppDelegate::LaunchStep &step : delegate.launchSteps()) {
            const QString name = step.name;
            // The probe is the one step left real, and it is kept out of the expected list because
            // it records nothing. The others are replaced by recorders, so any waiting during this
            // launch comes from the probe.
            if (name == QLatin1String("agentsProbe"))
                continue;
            expected << name;
            delegate.replaceLaunchStep(name, [&ran, name] { ran << name; });
        }
        delegate.applicationDidFinishLaunching();
        // The expected list is built from the delegate's own steps, so this shows that none was
        // skipped around the probe. The fixed order is the business of launchOrder.
        QCOMPARE(ran, expected);
        // Makes sure that the launcher is among the recorded steps; without it the comparison
        // above could pass and say nothing about the launcher.
        QVERIFY(expected.indexOf(QStringLiteral("launcher")) > 0);
    }

    void launcherRows_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("remote");
        const QString home = QDir::homePath();
        // A fresh random identifier matches no saved host, which is the situation after a host has
        // been deleted.
        const QUuid gone = QUuid::createUuid();
        const QUuid local = RemoteHost::localHostID();
        QTest::newRow("under home") << home + "/code/app" << QString() << "app" << "~/code/app" << false;
        QTest::newRow("outside home") << "/srv/www" << QString() << "www" << "/srv/www" << false;
        QTest::newRow("this computer's host") << remoteIdentity(local, "/srv/api") << QString() << "🌐 api"
                                              << "This computer (host mode) · /srv/api" << true;
        // For a host that can no longer be looked up, the name saved with the project is used.
        // Without one, as in the next row, the detail is the bare path.
        QTest::newRow("deleted host, saved name") << remoteIdentity(gone, "/srv/api") << "box" << "🌐 api"
                                                  << "box · /srv/api" << true;
        QTest::newRow("deleted host, no name") << remoteIdentity(gone, "/srv/api") << QString() << "🌐 api"
                                               << "/srv/api" << true;
        // "~" has no last path component to use as a name, so the host's name takes its place, and
        // "Remote" when that is missing too.
        QTest::newRow("home folder, saved name") << remoteIdentity(gone, "~") << "box" << "🌐 box" << "box · ~" << true;
        QTest::newRow("home folder, no name") << remoteIdentity(gone, "~") << QString() << "🌐 Remote" << "~" << true;
        // The text after the scheme is not a valid identifier, so no host or path can be read from
        // it. The row still counts as remote, shows the raw string as its detail and takes "x",
        // the last component, as its name.
        QTest::newRow("malformed identity") << "remote://not-a-uuid/srv/x" << QString() << "🌐 x"
                                            << "remote://not-a-uuid/srv/x" << true;
    }
    void launcherRows()
    {
        QFETCH(QString, path);
        QFETCH(QString, hostName);
        // An empty host name in the table means that none was saved, which is passed as nullopt
        // and not as an empty string.
        ProjectManager::shared().addProject(path, hostName.isEmpty() ? std::nullopt : std::optional<QString>(hostName));
        QRVNProjectLauncher launcher({}, {}, {});
        QCOMPARE(launcher.rows().size(), 1);
        LauncherRow *row = launcher.rows().first();
        QTEST(row->name(), "name");
        QTEST(row->detail(), "detail");
        QTEST(row->isRemote(), "remote");
        // This test opens no window and holds no host lock, so neither the badge nor the note
        // about a running host may appear.
        QVERIFY(!row->isOpenBadgeShown());
        QVERIFY(!launcher.hostNote());
    }

    // Removing rows rebuilds the list at once; the last one leaves the empty label.
    void removeAndEmpty()
    {
        ProjectManager::shared().addProject(QStringLiteral("/srv/one"));
        ProjectManager::shared().addProject(QStringLiteral("/srv/two"));
        QRVNProjectLauncher launcher({}, {}, {});
        QCOMPARE(launcher.rows().size(), 2);
        QCOMPARE(launcher.rows().first()->name(), QStringLiteral("two")); // most recent first
        launcher.rows().first()->removeButton()->click();
        QTRY_COMPARE(launcher.rows().size(), 1);
        QCOMPARE(launcher.rows().first()->name(), QStringLiteral("one"));
        // The row is fetched from the launcher again, because the first removal rebuilt the list
        // and an earlier row pointer might no longer be valid.
        launcher.rows().first()->removeButton()->click();
        QTRY_COMPARE(launcher.rows().size(), 0);
        // An empty list still holds one view, the label, so rows() is empty while the stack has a
        // size of 1.
        const QList<QWidget *> views = launcher.listStack()->arrangedSubviews();
        QCOMPARE(views.size(), 1);
        auto *label = qobject_cast<QLabel *>(views.first());
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("No recent projects — open one to get started."));
        // The clicks must have removed the projects from the shared store as well, not just from
        // this launcher's view.
        QVERIFY(ProjectManager::shared().projects().isEmpty());
    }

    // A click on a row hands its path to the delegate, which opens it under its lock;
    // the launcher closes, and a new one shows the "open" badge on that row only.
    void clickOpensUnderLock()
    {
        const QString open = TestHome::makeDir(QStringLiteral("launch-open"));
        const QString other = TestHome::makeDir(QStringLiteral("launch-other"));
        ProjectManager::shared().addProject(other);
        // Added last, so this folder becomes the first row, which is the one clicked below.
        ProjectManager::shared().addProject(open);
        QRVNAppDelegate delegate;
        delegate.presentLauncher();
        // A QPointer turns null when the launcher is deleted, so the wait below sees its actual
        // destruction. The delegate's own pointer is checked separately.
        QPointer<QRVNProjectLauncher> launcher = delegate.launcher();
        QVERIFY(launcher);
        QTest::mouseClick(launcher->rows().first(), Qt::LeftButton, {}, QPoint(60, 20));
        QTRY_COMPARE(delegate.windowControllers().size(), 1);
        QTRY_VERIFY(!launcher);
        QVERIFY(!delegate.launcher());
        QRVNWindowController *controller = delegate.windowControllers().first();
        QCOMPARE(controller->sessionManager()->projectDir(), std::optional<QString>(open));
        QVERIFY(controller->projectLock());
        // The lock file names its owner as "app pid N". This is the text that another process
        // would read to tell the user who has the project.
        QCOMPARE(FileLock::holder(ProjectLock::path(open, configDir())),
                 std::optional<QString>(QStringLiteral("app pid %1").arg(QCoreApplication::applicationPid())));

        delegate.presentLauncher();
        QCOMPARE(delegate.launcher()->rows().size(), 2);
        QVERIFY(delegate.launcher()->rows().at(0)->isOpenBadgeShown());
        QVERIFY(!delegate.launcher()->rows().at(1)->isOpenBadgeShown());

        // The same folder again, also spelled with a trailing "/": the window comes
        // forward, no second window or lock.
        delegate.openProject(open + QLatin1Char('/'));
        delegate.openProject(open);
        QCOMPARE(delegate.windowControllers().size(), 1);
        // The spelling with a trailing "/" must not replace the stored path or add a second entry.
        QCOMPARE(ProjectManager::shared().projects().first().path, open);
        closeAll(delegate);
        // The window let its lock go.
        auto again = FileLock::acquire(ProjectLock::path(open, configDir()), QStringLiteral("test"), false);
        // The attempt passes false as its last argument, as lockFileError does, and it can succeed
        // only if closing the window released the lock.
        QVERIFY(again);
    }

    void lockedAlerts_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<bool>("hostView");
        const QString app = ProductIdentity::current().appName;
        // The dialog is expected as title, text and then the buttons in order, and the answer is
        // an index into those buttons. The holder's text decides which dialog appears: "app pid"
        // gets a plain notice, "host pid" gets the choice of a host view.
        QTest::newRow("another desktop instance")
            << "app pid 4242" << 0
            << QStringList{"This project is running elsewhere", "NAME is open in another " + app + " process (app pid 4242).", "OK"}
            << false;
        // NAME is a placeholder, as the folder is not created until the test runs; the test swaps
        // in the folder's real name before comparing.
        const QString hostText = "NAME is being run by " + app
                                 + " host mode on this computer (headless — its crown and workers live there). Open it as a "
                                   "view of the host: the same crown, workers and chat, nothing started twice.";
        QTest::newRow("host mode, open host view")
            << "host pid 77" << 0 << QStringList{"This project is running elsewhere", hostText, "Open Host View", "Cancel"} << true;
        QTest::newRow("host mode, cancel")
            << "host pid 77" << 1 << QStringList{"This project is running elsewhere", hostText, "Open Host View", "Cancel"} << false;
    }
    void lockedAlerts()
    {
        QFETCH(QString, holder);
        QFETCH(int, answer);
        QFETCH(bool, hostView);
        const QString project = TestHome::makeDir(QStringLiteral("locked"));
        LockHolder other(ProjectLock::path(project, configDir()), holder);
        QVERIFY(other.waitHeld());
        // Confirms that the application's own reader sees the other process's text, since the
        // dialog expected below depends on it.
        QTRY_COMPARE(FileLock::holder(ProjectLock::path(project, configDir())), std::optional<QString>(holder));

        // The presenter and its answer must be in place first, because openProject has shown and
        // finished the dialog by the time it returns.
        ScriptedDialogPresenter presenter;
        presenter.buttons = {answer};
        QRVNAppDelegate delegate;
        delegate.openProject(project);
        QFETCH(QStringList, shown);
        shown.replaceInStrings(QStringLiteral("NAME"), QFileInfo(project).fileName());
        QCOMPARE(presenter.shown, shown);
        if (hostView) {
            QCOMPARE(delegate.windowControllers().size(), 1);
            const std::optional<RemoteProject> remote = delegate.windowControllers().first()->sessionManager()->remoteProject();
            QVERIFY(remote);
            // A host view is a remote project whose host is this computer and whose path is the
            // local folder. That is how the window can open although the other process keeps the
            // lock.
            QCOMPARE(remote->hostID, RemoteHost::localHostID());
            QCOMPARE(remote->path, project);
            QVERIFY(!delegate.launcher());
            closeAll(delegate);
        } else {
            QVERIFY(delegate.windowControllers().isEmpty());
            // With no window open the launcher comes back.
            QVERIFY(delegate.launcher());
        }
        // The other holder's text is left as it was.
        QCOMPARE(FileLock::holder(ProjectLock::path(project, configDir())), std::optional<QString>(holder));
    }

    // Another process holding the folder is found when the folder is named through a link
    // to it, or through a linked parent: both would otherwise run agents in one folder.
    void linkedFolderHeldElsewhere_data()
    {
        QTest::addColumn<QString>("opened");
        QTest::newRow("link to the folder") << "/link-to-p";
        QTest::newRow("link to its parent") << "/link-to-real/p";
    }
    void linkedFolderHeldElsewhere()
    {
        QFETCH(QString, opened);
        const QString root = TestHome::makeDir(QStringLiteral("linked-held"));
        const QString project = root + QStringLiteral("/real/p");
        QVERIFY(QDir().mkpath(project));
        // The rows may be given the same folder, and QFile::link fails if the link's name already
        // exists.
        QFile::remove(root + QStringLiteral("/link-to-p"));
        QFile::remove(root + QStringLiteral("/link-to-real"));
        QVERIFY(QFile::link(project, root + QStringLiteral("/link-to-p")));
        QVERIFY(QFile::link(root + QStringLiteral("/real"), root + QStringLiteral("/link-to-real")));
        // The lock is taken under the real path, whereas the project is opened below through a
        // link. Both spellings must lead to one lock file, or the delegate would find its own file
        // free and open a second window.
        LockHolder other(ProjectLock::path(project, configDir()), QStringLiteral("app pid 4242"));
        QVERIFY(other.waitHeld());
        QTRY_COMPARE(FileLock::holder(ProjectLock::path(project, configDir())),
                     std::optional<QString>(QStringLiteral("app pid 4242")));

        ScriptedDialogPresenter presenter;
        presenter.buttons = {0};
        QRVNAppDelegate delegate;
        delegate.openProject(root + opened);
        QVERIFY(delegate.windowControllers().isEmpty());
        // value() gives an empty string when no dialog was shown, so a missing dialog fails the
        // comparison instead of stopping the program as at() would.
        QCOMPARE(presenter.shown.value(0), QStringLiteral("This project is running elsewhere"));
        QVERIFY2(presenter.shown.value(1).contains(QLatin1String("(app pid 4242)")), qPrintable(presenter.shown.value(1)));
    }

    // Host mode runs the folder under the path it was given; opened here through a link,
    // the host view must name the project as the host does, or the host knows no such project.
    void hostViewUsesTheHostsName()
    {
        const QString root = TestHome::makeDir(QStringLiteral("linked-host"));
        const QString project = root + QStringLiteral("/real/p");
        QVERIFY(QDir().mkpath(project));
        QVERIFY(QFile::link(project, root + QStringLiteral("/link-to-p")));
        QDir().mkpath(configDir());
        QFile list(configDir() + QStringLiteral("/host_projects.json"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        const QString other = root + QStringLiteral("/other");
        // Another project comes first in the list, so taking the first entry instead of looking
        // for the matching one would fail the path check below.
        list.write(QJsonDocument(QJsonObject{{QStringLiteral("projects"), QJsonArray{other, project}}}).toJson());
        list.close();
        LockHolder host(ProjectLock::path(project, configDir()), QStringLiteral("host pid 77"));
        QVERIFY(host.waitHeld());
        QTRY_COMPARE(FileLock::holder(ProjectLock::path(project, configDir())),
                     std::optional<QString>(QStringLiteral("host pid 77")));

        ScriptedDialogPresenter presenter;
        presenter.buttons = {0};
        QRVNAppDelegate delegate;
        delegate.openProject(root + QStringLiteral("/link-to-p"));
        QCOMPARE(delegate.windowControllers().size(), 1);
        const std::optional<RemoteProject> remote = delegate.windowControllers().first()->sessionManager()->remoteProject();
        QVERIFY(remote);
        QCOMPARE(remote->hostID, RemoteHost::localHostID());
        // The path must be the one from the host's list, even though the project was opened as
        // "/link-to-p".
        QCOMPARE(remote->path, project);
        closeAll(delegate);
        // The configuration folder is shared with later tests, and hostNoteAndEmptyHost needs a
        // host that lists no projects.
        QFile::remove(configDir() + QStringLiteral("/host_projects.json"));
    }

    // In one process the folder and a link to it are one window, and the second opening is
    // not refused as if another process held the project.
    void linkedFolderOpenHere_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("folder, then a link to it") << "/real/p" << "/link-to-p";
        QTest::newRow("link, then the folder") << "/link-to-p" << "/real/p";
    }
    void linkedFolderOpenHere()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        const QString root = TestHome::makeDir(QStringLiteral("linked-here"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/real/p")));
        QFile::remove(root + QStringLiteral("/link-to-p"));
        QVERIFY(QFile::link(root + QStringLiteral("/real/p"), root + QStringLiteral("/link-to-p")));
        // No answers are scripted, as no dialog is expected; the presenter is here to show that
        // none appeared.
        ScriptedDialogPresenter presenter;
        QRVNAppDelegate delegate;
        delegate.openProject(root + first);
        QTRY_COMPARE(delegate.windowControllers().size(), 1);
        // The first window already holds the lock for this folder. The delegate has to recognise
        // the open window under its other spelling, as asking for the lock again would look like a
        // conflict.
        delegate.openProject(root + second);
        QCOMPARE(delegate.windowControllers().size(), 1);
        QCOMPARE(presenter.shown, QStringList());
        // The window keeps the path it was first opened with, even when that was the link; the
        // second spelling does not change it.
        QCOMPARE(delegate.windowControllers().first()->sessionManager()->projectDir(), std::optional<QString>(root + first));
        closeAll(delegate);
        // Asks for the lock by the real path in both rows, so it also shows that a window opened
        // through the link released the same lock file.
        QVERIFY(FileLock::acquire(ProjectLock::path(root + QStringLiteral("/real/p"), configDir()), QStringLiteral("test"), false));
    }

    // A lock file that cannot be made is not "another process": the alert says what failed.
    void lockFileError()
    {
        const QString project = TestHome::makeDir(QStringLiteral("unlockable"));
        const QString lockPath = ProjectLock::path(project, configDir());
        QDir().mkpath(lockPath); // a folder where the lock file belongs
        ScriptedDialogPresenter presenter;
        QRVNAppDelegate delegate;
        delegate.openProject(project);
        QVERIFY(delegate.windowControllers().isEmpty());
        QCOMPARE(presenter.shown.value(0), QStringLiteral("This project's lock could not be taken"));
        QVERIFY2(presenter.shown.value(1).contains(lockPath), qPrintable(presenter.shown.value(1)));
        // Searches the title, text and buttons together, so a hint at another process is caught
        // wherever it appears.
        QVERIFY(!presenter.shown.join('\n').contains(QLatin1String("another")));

        // The same failure one level down: no lock, and a non-empty error text that says what went
        // wrong.
        const FileLock::Attempt attempt = FileLock::tryAcquire(lockPath, QStringLiteral("x"), false);
        QVERIFY(!attempt.lock);
        QVERIFY(!attempt.error.isEmpty());
        // The folder has to go, or it would block any later lock for the same project path.
        QDir(lockPath).removeRecursively();
    }

    // Reopening keeps reachable hosts only, once each; skipped ones survive the quit.
    void reopenRemoteWindows()
    {
        const QString local = remoteIdentity(RemoteHost::localHostID(), "/srv/hosted");
        const QString gone = remoteIdentity(QUuid::createUuid(), "/srv/away");
        RemoteWindowRestore::save({local, gone});
        QFile file(RemoteWindowRestore::path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Writes the file directly so that it can hold things the application would not list by
        // itself: a duplicate, a string that is no identity, and a host that is not saved.
        file.write(QJsonDocument(QJsonArray{local, "nonsense", local, gone}).toJson());
        file.close();

        {
            // Host mode does not run: nothing reopens and the launcher stays.
            QRVNAppDelegate delegate;
            delegate.presentLauncher();
            delegate.reopenRemoteWindows();
            QVERIFY(delegate.windowControllers().isEmpty());
            QVERIFY(delegate.launcher());
            delegate.saveRemoteWindows();
            // Of the four entries just local remains. It was skipped because host mode is not
            // running, but its host is known, so it is kept for the next launch. The duplicate,
            // "nonsense" and the unknown host are dropped.
            QCOMPARE(RemoteWindowRestore::load(), (QStringList{local}));
        }

        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(QJsonArray{local, local}).toJson());
        file.close();
        // A held host.lock is how the application sees that host mode is running, which makes the
        // local entry reachable. The file now lists it twice and must still give one window.
        LockHolder host(configDir() + QStringLiteral("/host.lock"), QStringLiteral("host pid 1"));
        QVERIFY(host.waitHeld());
        QRVNAppDelegate delegate;
        delegate.presentLauncher();
        QPointer<QRVNProjectLauncher> launcher = delegate.launcher();
        delegate.reopenRemoteWindows();
        QCOMPARE(delegate.windowControllers().size(), 1);
        QCOMPARE(delegate.windowControllers().first()->sessionManager()->remoteProject()->identity(), local);
        QVERIFY(!delegate.launcher());
        QTRY_VERIFY(!launcher);
        // Closing the window by hand forgets it.
        closeAll(delegate);
        // Compare with the first half: an entry skipped while reopening stays in the list, whereas
        // a window the user closes is taken off it.
        QCOMPARE(RemoteWindowRestore::load(), QStringList());
    }

    // A FIFO where the list of remote windows should be held the launch until something
    // wrote into it; it is read as no list.
    void fifoInPlaceOfTheRemoteWindowList()
    {
        const QString path = RemoteWindowRestore::path();
        // mkfifo fails if anything already exists at the path, and earlier tests may have left the
        // list there.
        QFile::remove(path);
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        // Later tests load and save this same path, so the FIFO must not outlive the test, even
        // after a failed check.
        auto removeFifo = qScopeGuard([path] { QFile::remove(path); });
        // Starts with a value that load cannot return here, so the empty list at the end shows
        // that the call really finished and set the result.
        QStringList loaded{QStringLiteral("not read")};
        QVERIFY2(FifoWait::returnsWithin([&] { loaded = RemoteWindowRestore::load(); }, {path}),
                 "the list was read from the FIFO");
        QCOMPARE(loaded, QStringList());
    }

    // With host mode running the launcher offers the host's projects; with none listed,
    // the alert, then the launcher again.
    void hostNoteAndEmptyHost()
    {
        LockHolder host(configDir() + QStringLiteral("/host.lock"), QStringLiteral("host pid 1"));
        QVERIFY(host.waitHeld());
        ScriptedDialogPresenter presenter;
        QRVNAppDelegate delegate;
        delegate.presentLauncher();
        QRVNProjectLauncher *launcher = delegate.launcher();
        QVERIFY(launcher->hostNote());
        QVERIFY(launcher->hostNote()->text().startsWith(QLatin1String("This computer runs")));
        QVERIFY(launcher->hostProjectsButton());
        // Calls the button's handler directly. The dialog has been answered by the time it
        // returns, so its title can be checked at once.
        launcher->openLocalHostClicked();
        QCOMPARE(presenter.shown.value(0), QStringLiteral("The host has no projects yet"));
        QVERIFY(delegate.launcher());
        // The delegate must have built a new launcher. The old pointer is just compared and not
        // followed, as the object may be gone by now.
        QVERIFY(delegate.launcher() != launcher);
    }

    // "Open Project…": a cancelled chooser leaves the launcher; a chosen folder opens.
    void openPanel()
    {
        const QString folder = TestHome::makeDir(QStringLiteral("chosen"));
        ScriptedDialogPresenter presenter;
        // Answers are used in order: nullopt cancels the first chooser, and the second one returns
        // the folder.
        presenter.answers = {std::nullopt, folder};
        QRVNAppDelegate delegate;
        delegate.presentLauncher();
        QPointer<QRVNProjectLauncher> launcher = delegate.launcher();
        launcher->openNewClicked();
        QCOMPARE(presenter.shown, QStringList{QStringLiteral("Open Project")});
        // The pointer is tested before it is followed, so a launcher deleted by the cancelled
        // chooser gives a failed check and not a crash.
        QVERIFY(launcher && launcher->window()->isVisible());
        QVERIFY(delegate.windowControllers().isEmpty());
        launcher->openNewClicked();
        QCOMPARE(delegate.windowControllers().size(), 1);
        QCOMPARE(delegate.windowControllers().first()->sessionManager()->projectDir(), std::optional<QString>(folder));
        QTRY_VERIFY(!launcher);
        QCOMPARE(ProjectManager::shared().projects().first().path, folder);
        closeAll(delegate);
    }

    // Without saved hosts both ways to connect show the hosts window with its intro, and
    // the launcher stays open.
    void connectWithoutSavedHosts()
    {
        RecordingHostsWindow hosts;
        QRVNAppDelegate delegate;
        delegate.presentLauncher();
        QPointer<QRVNProjectLauncher> launcher = delegate.launcher();
        launcher->connectRemoteClicked();
        // This identifier belongs to no saved host, so the call must end up at the same window and
        // intro as the launcher's button.
        delegate.connectRemoteHost(QUuid::createUuid(), nullptr);
        // No host is preselected, not even for the second call, which asked for one by its
        // identifier.
        const std::pair<std::optional<QUuid>, std::optional<QString>> expected{
            std::nullopt, QStringLiteral("Add your remote machine, then press Connect…")};
        QCOMPARE(hosts.presented.size(), 2);
        QVERIFY(hosts.presented.at(0) == expected);
        QVERIFY(hosts.presented.at(1) == expected);
        QVERIFY(launcher && launcher->window()->isVisible());
        QVERIFY(delegate.windowControllers().isEmpty());
    }

    // One window per remote identity, however often it is opened; the host's saved name
    // is the window's.
    void sameRemoteOnce()
    {
        const RemoteProject project{RemoteHost::localHostID(), QStringLiteral("/srv/once")};
        QRVNAppDelegate delegate;
        delegate.openRemoteProject(project);
        // Opens the same project by the other route, as an identity string given to the general
        // method. Both routes must arrive at the window that is already open.
        delegate.openProject(project.identity());
        QCOMPARE(delegate.windowControllers().size(), 1);
        // The list is written as soon as the window opens, so it does not depend on an orderly
        // quit.
        QCOMPARE(RemoteWindowRestore::load(), QStringList{project.identity()});
        QVERIFY(delegate.windowControllers().first()->window()->windowTitle().contains(QLatin1String("This computer (host mode)")));
        closeAll(delegate);
        QCOMPARE(RemoteWindowRestore::load(), QStringList());
    }

    // Covers three states with no project window open: no launcher yet, a visible launcher, and
    // one that was closed. The first and last must produce a launcher, and the middle one must
    // keep the same object.
    void reopenHandling()
    {
        QRVNAppDelegate delegate;
        delegate.handleReopen();
        QPointer<QRVNProjectLauncher> first = delegate.launcher();
        QVERIFY(first);
        delegate.handleReopen(); // visible launcher: nothing new
        QCOMPARE(delegate.launcher(), first.data());
        first->window()->close();
        // Closing deletes the launcher a little later. The last call has to come after that, or it
        // could still meet the old object.
        QTRY_VERIFY(!first);
        delegate.handleReopen();
        QVERIFY(delegate.launcher());
    }

    // An appearance change restyles every terminal of every window: the stored size (13
    // when unset or not positive) plus the window's zoom, kept within 8...40.
    void appearance_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<double>("delta");
        QTest::addColumn<double>("size");
        QTest::newRow("unset") << QVariant() << 0.0 << 13.0;
        QTest::newRow("zero") << QVariant(0.0) << 0.0 << 13.0;
        QTest::newRow("negative") << QVariant(-5.0) << 0.0 << 13.0;
        // 13 - 10 = 3 is raised to the lower limit 8; in the next row 38 + 5 = 43 is lowered to
        // 40.
        QTest::newRow("13 - 10") << QVariant(13.0) << -10.0 << 8.0;
        QTest::newRow("38 + 5") << QVariant(38.0) << 5.0 << 40.0;
        QTest::newRow("16 + 2") << QVariant(16.0) << 2.0 << 18.0;
    }
    void appearance()
    {
        QFETCH(QVariant, stored);
        QFETCH(double, delta);
        QFETCH(double, size);
        UserDefaults &defaults = UserDefaults::standard();
        // An invalid QVariant stands for a setting that was never stored, so the key is removed;
        // storing 0 would be the separate "zero" case.
        if (stored.isValid())
            defaults.setValue(QStringLiteral("QRVNTerminalFontSize"), stored.toDouble());
        else
            defaults.remove(QStringLiteral("QRVNTerminalFontSize"));
        defaults.setValue(QStringLiteral("QRVNTerminalTheme"), QStringLiteral("Dracula"));
        auto restore = qScopeGuard([&defaults] {
            defaults.remove(QStringLiteral("QRVNTerminalTheme"));
            defaults.remove(QStringLiteral("QRVNTerminalFontSize"));
        });

        QRVNAppDelegate delegate;
        launchObserversOnly(delegate);
        delegate.openProject(TestHome::makeDir(QStringLiteral("look-a")));
        delegate.openProject(TestHome::makeDir(QStringLiteral("look-b")));
        QCOMPARE(delegate.windowControllers().size(), 2);
        QList<AgentTerminalWidget *> zoomed;
        QList<AgentTerminalWidget *> plain;
        for (QRVNWindowController *controller : delegate.windowControllers()) {
            SessionManager *manager = controller->sessionManager();
            // The first window gets the row's zoom and the second none, which shows that a
            // window's zoom does not leak into another window.
            const bool isZoomed = controller == delegate.windowControllers().first();
            manager->setTerminalFontDelta(isZoomed ? delta : 0);
            Session *one = addHeadlessTab(*manager, QStringLiteral("one"), QStringLiteral("terminal"));
            // The widget appears some time after the tab is added, so the test waits for it;
            // posting the notification sooner could miss a terminal.
            QTRY_VERIFY(controller->terminalPane()->terminalWidget(one->id()));
            Session *two = addHeadlessTab(*manager, QStringLiteral("two"), QStringLiteral("terminal"));
            QTRY_VERIFY(controller->terminalPane()->terminalWidget(two->id()));
            for (Session *session : {one, two})
                (isZoomed ? zoomed : plain) << controller->terminalPane()->terminalWidget(session->id());
        }

        NotificationCenter::defaultCenter().post(AppSettings::terminalAppearanceDidChange);
        const TerminalTheme &dracula = TerminalThemes::theme(QStringLiteral("Dracula"));
        // The size expected in the window without zoom. For the row "16 + 2" it is 16 while the
        // zoomed window must show 18; for stored 0 or -5 it falls back to 13.
        const double base = std::clamp(stored.isValid() && stored.toDouble() > 0 ? stored.toDouble() : 13.0, 8.0, 40.0);
        for (AgentTerminalWidget *view : zoomed + plain) {
            QCOMPARE(view->backgroundColor(), dracula.background);
            QCOMPARE(view->foregroundColor(), dracula.foreground);
            QCOMPARE(view->cursorColor(), dracula.cursor);
            QCOMPARE(view->selectionColor(), dracula.selection);
        }
        // The expected size also goes through Theme::terminalFont, so any adjustment made there
        // affects both sides alike.
        for (AgentTerminalWidget *view : zoomed)
            QCOMPARE(view->terminalFont().pointSizeF(), Theme::terminalFont(size).pointSizeF());
        for (AgentTerminalWidget *view : plain)
            QCOMPARE(view->terminalFont().pointSizeF(), Theme::terminalFont(base).pointSizeF());
        closeAll(delegate);
    }

    // A theme whose palette is not sixteen colours still sets the terminals' own colours
    // and leaves their palette as it was, in every window.
    void partialPaletteTheme_data()
    {
        QTest::addColumn<int>("colours");
        QTest::newRow("fifteen colours") << 15;
        QTest::newRow("seventeen colours") << 17;
        QTest::newRow("no palette") << 0;
        QTest::newRow("sixteen colours: applied") << 16;
    }
    void partialPaletteTheme()
    {
        QFETCH(int, colours);
        // Sets the starting palette. The rows whose own palette is refused must still show these
        // colours afterwards.
        UserDefaults::standard().setValue(QStringLiteral("QRVNTerminalTheme"), QStringLiteral("Dracula"));
        auto restore = qScopeGuard([] { UserDefaults::standard().remove(QStringLiteral("QRVNTerminalTheme")); });
        QRVNAppDelegate delegate;
        launchObserversOnly(delegate);
        delegate.openProject(TestHome::makeDir(QStringLiteral("palette-a")));
        delegate.openProject(TestHome::makeDir(QStringLiteral("palette-b")));
        QList<AgentTerminalWidget *> views;
        for (QRVNWindowController *controller : delegate.windowControllers()) {
            Session *tab = addHeadlessTab(*controller->sessionManager(), QStringLiteral("tab"), QStringLiteral("terminal"));
            QTRY_VERIFY(controller->terminalPane()->terminalWidget(tab->id()));
            views << controller->terminalPane()->terminalWidget(tab->id());
        }
        QCOMPARE(views.size(), 2);
        NotificationCenter::defaultCenter().post(AppSettings::terminalAppearanceDidChange);

        const TerminalTheme &dracula = TerminalThemes::theme(QStringLiteral("Dracula"));
        TerminalTheme odd = dracula;
        odd.name = QStringLiteral("odd");
        // The background is changed in every row, so the test can see that the theme's own colours
        // are applied even when its palette is not.
        odd.background = QColor(0x10, 0x20, 0x30);
        odd.ansi.clear();
        for (int i = 0; i < colours; ++i)
            odd.ansi << QColor(0xF0, i, 0x0F);
        // Sixteen colours are the one case where the new palette is expected; with 0, 15 or 17 the
        // terminal keeps Dracula's. Both candidates then have sixteen entries, so at(i) below
        // stays in range.
        const TerminalTheme &expected = colours == 16 ? odd : dracula;
        for (AgentTerminalWidget *view : std::as_const(views)) {
            odd.apply(*view);
            QCOMPARE(view->backgroundColor(), odd.background);
            // The colours are compared with 8 bits per channel through rgb(), after the expected
            // one has passed through the same conversion that the terminal engine uses.
            for (int i = 0; i < 16; ++i)
                QCOMPARE(view->colorOf(TerminalColor::indexed(std::uint8_t(i)), true).rgb(),
                         QColor::fromRgba64(Theme::terminalEngineColor(expected.ansi.at(i))).rgb());
        }
        closeAll(delegate);
    }

    void findAppIcon_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("found");
        // Both files exist in this row, so it fixes the order: the Resources folder next to bin
        // wins over an icon beside the program.
        QTest::newRow("resources above") << QStringList{"app/Resources/AppIcon.png", "app/bin/AppIcon.png"} << "app/Resources/AppIcon.png";
        QTest::newRow("beside") << QStringList{"app/bin/AppIcon.png"} << "app/bin/AppIcon.png";
        // This icon lies two levels above the program's folder app/bin, as when running from a
        // build inside the source tree.
        QTest::newRow("source tree above") << QStringList{"Sources/Quorvane/AppIcon.png"} << "Sources/Quorvane/AppIcon.png";
        QTest::newRow("none") << QStringList{} << QString();
    }
    void findAppIcon()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, found);
        // Each row gets a folder named after its tag, so an icon made for one row cannot be found
        // by another.
        const QString root = TestHome::makeDir(QStringLiteral("icon-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        for (const QString &file : files) {
            QDir().mkpath(QFileInfo(root + '/' + file).path());
            QFile icon(root + '/' + file);
            // Opening for writing is enough to create an empty file; the lookup is expected to go
            // by the file's presence and not by its content.
            QVERIFY(icon.open(QIODevice::WriteOnly));
        }
        // The program's folder must exist even in rows that put no icon there. The program file
        // itself is not created; its path is just the starting point of the search.
        QDir().mkpath(root + QStringLiteral("/app/bin"));
        const std::optional<QString> icon = QRVNAppDelegate::findAppIcon(root + QStringLiteral("/app/bin/quorvane"));
        // A missing icon comes back as nullopt and is compared as an empty string. The root is
        // therefore not prefixed in that row, or the expected value would be "root/".
        QCOMPARE(icon.value_or(QString()), found.isEmpty() ? QString() : root + '/' + found);
    }
};

QRVN_TEST(LaunchTest)
} // namespace TestFile_LaunchTest

#include "LaunchTest.moc"
