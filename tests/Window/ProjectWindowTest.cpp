/*
 * Checks a project window as a whole: its layout and stored width, where zoom goes, what opening a
 * project does with saved tabs, and what closing does to processes, files and the lock. The tests
 * build real controllers and swap in recording subclasses for parts whose calls matter; in the
 * close test these write to one shared CloseLog, so its list gives the order across parts. Real
 * shells, files and a second process trying the lock show the effects outside the program.
 * Settings are shared by the whole process, so they are cleared around each test.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Host/FileLock.h"
#include "NotificationManager.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Platform/UserDefaults.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNFileEditor.h"
#include "QRVNOnboardingView.h"
#include "QRVNProjectQuickStart.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "QRVNRestartCrownPanel.h"
#include "QRVNRightColumn.h"
#include "QRVNSidebar.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "RestartCrownCoordinator.h"
#include "ScriptedDialogPresenter.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "Platform/NotificationCenter.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

namespace TestFile_ProjectWindowTest {
namespace {
// The close sequence as the recording parts saw it.
struct CloseLog
{
    // The recorders hold a bare pointer to the log, so it has to outlive the window they belong
    // to.
    QStringList steps;
};

// Saves for real after noting the call, but only pretends to restore, so no saved tab is started
// by a test.
class RecordingPersistence : public SessionPersistence
{
public:
    RecordingPersistence(const QString &dir, CloseLog *log = nullptr)
        : SessionPersistence(dir)
        , m_log(log)
    {
    }
    QStringList restored;
    std::function<void()> beforeSave;
    void saveSessions(const SessionManager &manager) override
    {
        // Runs before the step is logged and before the file is written, so the hook sees the
        // window as it was when saving began.
        if (beforeSave)
            beforeSave();
        if (m_log)
            m_log->steps << QStringLiteral("save");
        SessionPersistence::saveSessions(manager);
    }
    void restoreSessions(const QString &key, SessionManager *, std::function<void()> completion) override
    {
        restored << key;
        // Called before returning, so the opening goes on as if the restore had ended with no
        // tabs.
        completion();
    }

private:
    CloseLog *m_log;
};

class RecordingQuickWorkspace : public QRVNQuickWorkspacePanel
{
public:
    CloseLog *log = nullptr;
    std::function<void()> onTerminate;
    QStringList zooms;
    void zoom(double step) override { zooms << QString::number(step); }
    void resetZoom() override { zooms << QStringLiteral("reset"); }
    // The base method is not called: no shell is ended here, the call is only noted. `onTerminate`
    // goes first, so what it logs stands before "shells".
    void terminateAllShells() override
    {
        if (onTerminate)
            onTerminate();
        if (log)
            log->steps << QStringLiteral("shells");
    }
};

class RecordingReview : public QRVNDiffReviewPanel
{
public:
    CloseLog *log = nullptr;
    void resolvePendingOnWindowClose() override { log->steps << QStringLiteral("review"); }
};

class RecordingRestart : public RestartCrownCoordinator
{
public:
    RecordingRestart(QRVNWindowController *controller, QRVNRestartCrownPanel *panel, CloseLog *log)
        : RestartCrownCoordinator(controller, panel)
        , m_log(log)
    {
    }
    void resolvePendingOnWindowClose() override { m_log->steps << QStringLiteral("restart"); }

private:
    CloseLog *m_log;
};

// Sends the event straight to the widget, which handles it before this returns. Delivery does not
// depend on where the pointer is, so a drag can run far outside the handle, as under a mouse grab.
// `sceneX` is in window coordinates; the height is always 10.
void sendMouse(QWidget *widget, QEvent::Type type, double sceneX)
{
    const QPointF scene(sceneX, 10);
    const QPointF local = widget->mapFrom(widget->window(), scene.toPoint());
    // `buttons` is the state after the event: a release no longer holds the left button, a press
    // or move does.
    QMouseEvent event(type, local, scene, widget->mapToGlobal(local), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// With -n the tool fails at once with 1 when someone holds the lock; otherwise it takes the lock,
// runs `true` and gives 0, letting go as it exits. A result of 0 thus means free at that moment.
int flockExitCode(const QString &path)
{
    QProcess flock;
    flock.start(QStringLiteral("flock"), {QStringLiteral("-n"), path, QStringLiteral("true")});
    flock.waitForFinished(60000);
    return flock.exitCode();
}

// A shell tab that writes its process id into `pidFile` and then waits.
Session *shellTab(SessionManager &manager, const QString &pidFile)
{
    SessionManager::CreateOptions options;
    // `$$` is the shell's process id, and `exec` keeps that id when cat takes the shell's place,
    // so the number in the file is that of the process that stays. cat then waits for input. The
    // path stands in single quotes and must not contain one.
    options.command = QStringLiteral("echo $$ > '%1'; exec cat").arg(pidFile);
    return manager.createSession(std::make_shared<ShellProvider>(), options);
}

int readPid(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // An empty file also gives 0: the shell creates it before echo writes, so callers poll until
    // the number is above 0.
    return file.readAll().trimmed().toInt();
}

// Alive and not a zombie.
bool processRuns(int pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The line reads like `4711 (cat) S 1 ...`. The name may itself hold brackets or spaces, so
    // the last bracket is looked for: here at index 9, with the state letter at 11. An ended
    // process has no such file, or shows Z until its parent collects it.
    const int close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

// Runs before and after each test; without it a width stored by one drag would be the starting
// width of the next window.
void clearDefaults()
{
    UserDefaults &defaults = UserDefaults::standard();
    for (const char *key : {"QRVNSidebarWidth", "QRVNTerminalFontSize", "Quorvane.onboarding.hasShown"})
        defaults.remove(QLatin1String(key));
}
}

class ProjectWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        clearDefaults();
        // Tests here make their own onboarding decisions.
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
    }
    void cleanup() { clearDefaults(); }

    // The stored width is read once, clamped or replaced by 220; a drag of the handle
    // stops at the bounds and stores the clamped width.
    void sidebarWidth_data()
    {
        QTest::addColumn<QString>("stored"); // JSON of the stored value, empty for none
        QTest::addColumn<double>("drag");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("storedAfter");
        QTest::newRow("none") << "" << 0.0 << 220 << "";
        QTest::newRow("100 is clamped to 160") << "100" << 0.0 << 160 << "100";
        QTest::newRow("900 is clamped to 500") << "900" << 0.0 << 500 << "900";
        QTest::newRow("a string counts as none") << "\"wide\"" << 0.0 << 220 << "\"wide\"";
        // No stored width, so the drag starts from 220: 220 - 1000 is below the bound and 160 is
        // stored. Without a drag the rows above keep the stored value as it was, even when the
        // width shown is clamped.
        QTest::newRow("drag far left stops at 160") << "" << -1000.0 << 160 << "160";
        QTest::newRow("drag far right stops at 500") << "300" << 1000.0 << 500 << "500";
        QTest::newRow("drag 30 right") << "300" << 30.0 << 330 << "330";
    }
    void sidebarWidth()
    {
        QFETCH(QString, stored);
        QFETCH(double, drag);
        QFETCH(int, width);
        QFETCH(QString, storedAfter);
        UserDefaults &defaults = UserDefaults::standard();
        // A JSON document needs an array or object at the top, so the value is wrapped: 100
        // becomes [100] and is taken out again as item 0. It has to be in place before the
        // controller is made.
        if (!stored.isEmpty())
            defaults.setValue(QStringLiteral("QRVNSidebarWidth"),
                              QJsonDocument::fromJson("[" + stored.toUtf8() + "]").array().at(0));
        QRVNWindowController controller;
        controller.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(controller.window()));
        if (drag != 0) {
            QWidget *handle = controller.sidebarResizeHandle();
            // Read once before the press, so later positions stay distances from it even when the
            // handle moves along.
            const double start = handle->geometry().center().x();
            sendMouse(handle, QEvent::MouseButtonPress, start);
            // Two moves tell a distance from the press apart from a sum of moves: for 30 the
            // handle goes to 15, then 30, and 300 has to end at 330, not at 345.
            sendMouse(handle, QEvent::MouseMove, start + drag / 2);
            sendMouse(handle, QEvent::MouseMove, start + drag);
            sendMouse(handle, QEvent::MouseButtonRelease, start + drag);
        }
        QTRY_COMPARE(controller.sidebar()->width(), width);
        const QJsonValue after = defaults.value(QStringLiteral("QRVNSidebarWidth"));
        // The same wrapping in reverse: 330 is written as [330] and the brackets are cut off,
        // which keeps a string's quotes. Nothing stored gives an empty text.
        const QString afterText = after.isUndefined() ? QString()
                                                      : QString::fromUtf8(QJsonDocument(QJsonArray{after}).toJson(
                                                            QJsonDocument::Compact)).mid(1).chopped(1);
        QCOMPARE(afterText, storedAfter);
    }

    // The two title-bar toggles move the strip's insets and are never stored.
    void toggles_data()
    {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<bool>("sidebarHidden");
        QTest::addColumn<double>("leading");
        QTest::addColumn<int>("rightWidth");
        QTest::addColumn<double>("trailing");
        QTest::newRow("nothing") << QStringList() << false << 4.0 << 300 << -8.0;
        QTest::newRow("sidebar hidden") << QStringList{"sidebar"} << true << 200.0 << 300 << -8.0;
        QTest::newRow("sidebar shown again") << QStringList{"sidebar", "sidebar"} << false << 4.0 << 300 << -8.0;
        QTest::newRow("right column collapsed") << QStringList{"right"} << false << 4.0 << 0 << -34.0;
        QTest::newRow("right column expanded") << QStringList{"right", "right"} << false << 4.0 << 300 << -8.0;
        QTest::newRow("both") << QStringList{"right", "sidebar"} << true << 200.0 << 0 << -34.0;
    }
    void toggles()
    {
        QFETCH(QStringList, clicks);
        QFETCH(bool, sidebarHidden);
        QFETCH(double, leading);
        QFETCH(int, rightWidth);
        QFETCH(double, trailing);
        QRVNWindowController controller;
        controller.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(controller.window()));
        for (const QString &click : clicks)
            (click == QLatin1String("sidebar") ? controller.sidebarButton() : controller.rightPanelButton())->click();
        QCOMPARE(controller.sidebar()->isHidden(), sidebarHidden);
        QCOMPARE(controller.terminalPane()->tabStackLeading(), leading);
        // The column's width may settle later than the click, so it is waited for, and the
        // button's trailing inset is read after it.
        QTRY_COMPARE(controller.rightColumn()->width(), rightWidth);
        QCOMPARE(controller.terminalPane()->addBtnTrailing(), trailing);
        QVERIFY(UserDefaults::standard().value(QStringLiteral("QRVNSidebarWidth")).isUndefined());
        QCOMPARE(controller.sidebarButton()->toolTip(), QStringLiteral("Show/hide the left sidebar (Ctrl+Shift+\\)"));
        QCOMPARE(controller.titleGroup()->pos(), QPoint(78, 0));
        QCOMPARE(controller.rightPanelButton()->geometry(),
                 QRect(controller.window()->width() - 28, 6, 16, 16));
    }

    // Zoom goes to the quick workspace while it holds the focus, else to the pane; reset
    // with a file tab shown resets the editors and leaves the terminal delta alone.
    void zoomRouting()
    {
        auto *panel = new RecordingQuickWorkspace;
        QRVNWindowController::Parts parts;
        parts.quickWorkspace = panel;
        QRVNWindowController controller(parts);
        QWidget *window = controller.window();
        window->show();
        // Keyboard focus needs an active window; one that is merely shown is not enough for the
        // field below.
        QVERIFY(QTest::qWaitForWindowActive(window));
        // A child field holds the focus, not the panel itself, so focus on a child has to count.
        auto *shellField = new QLineEdit(panel);
        panel->setGeometry(100, 100, 300, 200);
        panel->show();
        shellField->setFocus();
        QTRY_VERIFY(controller.quickWorkspaceHoldsFocus());
        controller.zoomActiveContent(1);
        controller.resetActiveContentZoom();
        QCOMPARE(panel->zooms, QStringList({"1", "reset"}));
        QCOMPARE(controller.sessionManager()->terminalFontDelta(), 0.0);

        panel->hide();
        QVERIFY(!controller.quickWorkspaceHoldsFocus());
        // The panel is hidden now, so these two steps add up in the terminal delta, and the
        // panel's list stays at its two entries.
        controller.zoomActiveContent(1);
        controller.zoomActiveContent(1);
        QCOMPARE(controller.sessionManager()->terminalFontDelta(), 2.0);
        QCOMPARE(panel->zooms.size(), 2);

        const QString dir = TestHome::makeDir(QStringLiteral("zoom-reset"));
        QFile file(dir + QStringLiteral("/a.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("text\n");
        file.close();
        QRVNTerminalPane *pane = controller.terminalPane();
        auto *shown = new QRVNFileEditor(file.fileName());
        auto *other = new QRVNFileEditor(file.fileName());
        pane->addFileEditor(QStringLiteral("a"), shown);
        pane->addFileEditor(QStringLiteral("b"), other);
        pane->setSelectedFile(QStringLiteral("a"));
        // The file tab takes the zoom for both editors, also the one not shown: 13 + 3 = 16. The
        // terminal delta stays at the 2 from before, which the check after the reset shows.
        controller.zoomActiveContent(3);
        QCOMPARE(shown->fontSize, 16.0);
        QCOMPARE(other->fontSize, 16.0);
        controller.resetActiveContentZoom();
        QCOMPARE(shown->fontSize, 13.0);
        QCOMPARE(other->fontSize, 13.0);
        QCOMPARE(pane->editorFontDelta(), 0.0);
        QCOMPARE(controller.sessionManager()->terminalFontDelta(), 2.0);

        pane->setSelectedFile(std::nullopt);
        controller.resetActiveContentZoom();
        QCOMPARE(controller.sessionManager()->terminalFontDelta(), 0.0);
    }

    // Whether the saved tabs are restored decides what happens to the file; pending
    // orchestration events are delivered once per opened project in every case.
    void openProjectSavedTabs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("restoreAsked");
        QTest::addColumn<QString>("fileAfter"); // kept, removed, aside
        QTest::newRow("saved tabs: restore asked") << "saved" << true << "kept";
        QTest::newRow("no file") << "none" << false << "none";
        QTest::newRow("decoded but empty: cleared") << "empty" << false << "removed";
        // Its name is shared with another folder's key: those are that folder's tabs.
        QTest::newRow("another folder's file is left to it") << "foreign" << false << "kept";
        QTest::newRow("corrupt: kept aside, not cleared") << "corrupt" << false << "aside";
    }
    void openProjectSavedTabs()
    {
        QFETCH(QString, kind);
        QFETCH(bool, restoreAsked);
        QFETCH(QString, fileAfter);
        const QString configDir = TestHome::makeDir(QStringLiteral("config-") + kind);
        const QString project = TestHome::makeDir(QStringLiteral("project-") + kind);
        RecordingPersistence persistence(configDir);
        const QString file = configDir + QLatin1Char('/') + SessionPersistence::fileName(project);
        SessionPersistence::SavedSession saved;
        saved.name = QStringLiteral("crown");
        saved.agentType = QStringLiteral("claude");
        // Stays empty for "none", and then no file is written. The corrupt text breaks off inside
        // its sessions array, so it cannot be parsed as JSON.
        QByteArray bytes;
        if (kind == QLatin1String("saved"))
            bytes = SessionPersistence::SessionsFile{project, {saved}}.encoded();
        else if (kind == QLatin1String("empty"))
            bytes = SessionPersistence::SessionsFile{project, {}}.encoded();
        else if (kind == QLatin1String("foreign"))
            bytes = SessionPersistence::SessionsFile{QStringLiteral("/somewhere/else"), {saved}}.encoded();
        else if (kind == QLatin1String("corrupt"))
            bytes = "{\"projectDir\": \"" + project.toUtf8() + "\", \"sessions\": [";
        if (!bytes.isEmpty()) {
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(bytes);
        }

        int delivered = 0;
        // The hook is static and refers to a local counter, so it is emptied again below, once the
        // counts are checked.
        QRVNWindowController::setPendingEventsDelivery([&] { ++delivered; });
        QRVNWindowController controller;
        controller.sessionManager()->setPersistence(&persistence);
        int listPosts = 0;
        QObject context;
        NotificationCenter::defaultCenter().addObserver(
            Session::sessionListDidChange, controller.sessionManager(), &context,
            [&](const Notification &) { ++listPosts; });
        controller.openProject(project);
        QCOMPARE(controller.window()->windowTitle(), QStringLiteral("Quorvane — ") + QFileInfo(project).fileName());
        QCOMPARE(SessionManager::current(), controller.sessionManager());
        QCOMPARE(delivered, 0); // the rest waits for the window to be on screen
        QTRY_COMPARE(delivered, 1);
        QCOMPARE(listPosts, 1);
        QCOMPARE(persistence.restored, restoreAsked ? QStringList{project} : QStringList{});
        // One more turn of the event loop gives a second delivery the chance to show itself.
        QCoreApplication::processEvents();
        QCOMPARE(delivered, 1);
        QRVNWindowController::setPendingEventsDelivery({});

        const QStringList aside = QDir(configDir).entryList({QFileInfo(file).fileName() + QStringLiteral(".unreadable-*")});
        if (fileAfter == QLatin1String("kept")) {
            QFile in(file);
            QVERIFY(in.open(QIODevice::ReadOnly));
            QCOMPARE(in.readAll(), bytes);
        } else if (fileAfter == QLatin1String("aside")) {
            QVERIFY(!QFile::exists(file));
            QCOMPARE(aside.size(), 1);
            QFile in(configDir + QLatin1Char('/') + aside.first());
            QVERIFY(in.open(QIODevice::ReadOnly));
            QCOMPARE(in.readAll(), bytes);
        } else {
            // Reached for "removed" and for "none": no file may be left, nor made where there was
            // none.
            QVERIFY(!QFile::exists(file));
        }
        if (fileAfter != QLatin1String("aside"))
            QVERIFY(aside.isEmpty());
    }

    // A new owner's first empty project window greets them with the checklist, its last
    // button titled "Continue"; Continue hands the window back, so a click on the quick
    // start's "Open Terminal" hits that button. No later window shows it on its own.
    void firstOpenShowsTheChecklistOnce()
    {
        // init() has marked the checklist as shown; this test needs an owner who never saw it.
        UserDefaults::standard().remove(QStringLiteral("Quorvane.onboarding.hasShown"));
        RecordingPersistence persistence(TestHome::makeDir(QStringLiteral("config-onboarding")));
        QRVNWindowController first;
        first.sessionManager()->setPersistence(&persistence);
        first.window()->show();
        first.openProject(TestHome::makeDir(QStringLiteral("onboarding-a")));
        QRVNTerminalPane *pane = first.terminalPane();
        QTRY_VERIFY(first.onboarding()->isVisible());
        QCOMPARE(first.onboarding()->continueButton()->text(), QStringLiteral("Continue"));
        QVERIFY(first.quickWorkspace()->isHidden());
        // The mark is already stored while the checklist is showing, before Continue is clicked.
        QCOMPARE(UserDefaults::standard().boolValue(QStringLiteral("Quorvane.onboarding.hasShown")), std::optional<bool>(true));
        first.onboarding()->continueButton()->click();
        QVERIFY(first.onboarding()->isHidden());
        QTRY_VERIFY(pane->quickStart() && pane->quickStart()->isVisible());
        QPushButton *terminal = pane->quickStart()->terminalButton();
        const QPoint centre = terminal->mapTo(first.window(), terminal->rect().center());
        // childAt gives the topmost visible widget at the point, so a checklist still lying over
        // the button would be found instead.
        QCOMPARE(first.window()->childAt(centre), static_cast<QWidget *>(terminal));
        QRVNWindowController second;
        second.sessionManager()->setPersistence(&persistence);
        bool opened = false;
        QObject context;
        NotificationCenter::defaultCenter().addObserver(Session::sessionListDidChange, second.sessionManager(),
                                                        &context, [&](const Notification &) { opened = true; });
        second.openProject(TestHome::makeDir(QStringLiteral("onboarding-b")));
        // Part of the opening runs after openProject has returned. The list notice shows that it
        // has run; checked earlier, a hidden checklist would prove nothing.
        QTRY_VERIFY(opened);
        QVERIFY(second.onboarding()->isHidden());
    }

    // The seven steps in order: saved while everything still runs, local processes end
    // and host-mirrored ones do not, the lock is free for another process at the end.
    void closeSequence()
    {
        CloseLog log;
        auto *panel = new RecordingQuickWorkspace;
        panel->log = &log;
        auto *review = new RecordingReview;
        review->log = &log;
        QRVNWindowController::Parts parts;
        parts.quickWorkspace = panel;
        parts.diffReview = review;
        parts.makeRestartCrown = [&log](QRVNWindowController *c, QRVNRestartCrownPanel *p) {
            return new RecordingRestart(c, p, &log);
        };
        // On the heap because the test deletes it itself, before the log and the persistence it
        // points to go out of scope.
        auto *controller = new QRVNWindowController(parts);
        const QString dir = TestHome::makeDir(QStringLiteral("close"));
        RecordingPersistence persistence(dir + QStringLiteral("/config"), &log);
        SessionManager *manager = controller->sessionManager();
        manager->setPersistence(&persistence);
        manager->setProjectDir(dir);
        const QString lockPath = dir + QStringLiteral("/project.lock");
        controller->setProjectLock(FileLock::acquire(lockPath, QStringLiteral("app pid 1"), false));
        QVERIFY(controller->projectLock());
        QCOMPARE(flockExitCode(lockPath), 1);

        Session *local = shellTab(*manager, dir + QStringLiteral("/local.pid"));
        Session *mirrored = shellTab(*manager, dir + QStringLiteral("/mirrored.pid"));
        mirrored->setHostBinding(HostSessionBinding{});
        // Both shells have to be up before the close, or there would be no process to find running
        // at the save.
        QTRY_VERIFY_WITH_TIMEOUT(readPid(dir + QStringLiteral("/local.pid")) > 0, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(readPid(dir + QStringLiteral("/mirrored.pid")) > 0, 60000);
        const int localPid = readPid(dir + QStringLiteral("/local.pid"));
        const int mirroredPid = readPid(dir + QStringLiteral("/mirrored.pid"));
        bool reportedExit = false;
        // Would be set if the local shell's end were reported like an ordinary exit. The close has
        // to take this callback away before it ends the process.
        local->terminalView()->setOnProcessTerminated([&](std::optional<int>) { reportedExit = true; });

        // "running" is logged only if both processes still run when the save begins; otherwise the
        // step is absent and the comparison below fails.
        persistence.beforeSave = [&] {
            if (local->terminalView()->isProcessRunning() && mirrored->terminalView()->isProcessRunning())
                log.steps << QStringLiteral("running");
        };
        panel->onTerminate = [&] {
            if (!local->terminalView()->onProcessTerminated() && !manager->hostLink())
                log.steps << QStringLiteral("stopped+detached");
        };
        // The lock is tried from within the signal, so "lock free" means it was let go before
        // willClose went out.
        connect(controller, &QRVNWindowController::willClose, this, [&] {
            log.steps << (flockExitCode(lockPath) == 0 ? QStringLiteral("lock free") : QStringLiteral("lock held"));
        });
        // Called directly instead of closing the window, so the controller is still there to be
        // examined and is deleted by hand further down.
        controller->windowWillClose();
        QCOMPARE(log.steps, QStringList({"running", "save", "stopped+detached", "shells", "review", "restart",
                                         "lock free"}));
        QVERIFY(!QRVNWindowController::all().contains(controller));
        // Wait for the local process to go, then look at the mirrored one: it has to outlive the
        // close and end only with the controller.
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(localPid), 60000);
        QVERIFY(processRuns(mirroredPid));
        QVERIFY(mirrored->terminalView()->isProcessRunning());
        QVERIFY(!reportedExit);
        // Another process takes the lock now.
        QCOMPARE(flockExitCode(lockPath), 0);
        delete controller;
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(mirroredPid), 60000);
    }

    // Whichever window became active last owns SessionManager::current; closing it hands
    // over to the other open window, closing the last leaves none of theirs.
    void currentFollowsActivation()
    {
        // Heap objects that the test never deletes: closing the window does it, as the two guarded
        // pointers show.
        auto *a = new QRVNWindowController;
        auto *b = new QRVNWindowController;
        SessionManager *managerA = a->sessionManager();
        SessionManager *managerB = b->sessionManager();
        a->window()->show();
        b->window()->show();
        a->window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(a->window()));
        QTRY_COMPARE(SessionManager::current(), managerA);
        QCOMPARE(QRVNWindowController::keyController(), a);
        b->window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(b->window()));
        QTRY_COMPARE(SessionManager::current(), managerB);
        QCOMPARE(QRVNWindowController::keyController(), b);

        QPointer<QRVNWindowController> closingB(b);
        QVERIFY(b->window()->close());
        // Handed over by the time close() returns; the controller itself goes later, hence the
        // wait below.
        QCOMPARE(SessionManager::current(), managerA);
        QTRY_VERIFY(!closingB);
        QPointer<QRVNWindowController> closingA(a);
        QVERIFY(a->window()->close());
        QTRY_VERIFY(!closingA);
        // managerA may be gone by now, so only its address is compared. What `current` gives
        // instead is left open.
        QVERIFY(SessionManager::current() != managerA);
        QVERIFY(QRVNWindowController::all().isEmpty());
    }

    // Orchestration and the notices find sessions through the open windows, in opening
    // order; a closed window drops out at once.
    void windowSources()
    {
        // Registers sources for the whole process, which is why both are emptied at the end.
        QRVNWindowController::installWindowSources();
        auto *first = new QRVNWindowController;
        QRVNWindowController second;
        Session *tab = new Session(QStringLiteral("w"), std::nullopt, AgentRegistry::provider(QStringLiteral("shell")));
        tab->setManager(second.sessionManager());
        second.sessionManager()->registerSession(tab, true, false);
        QCOMPARE(OrchestrationHosts::all(), (QList<OrchestrationHost *>{first, &second}));
        QCOMPARE(OrchestrationHosts::hostOwning(tab->id()), static_cast<OrchestrationHost *>(&second));
        // Closed but not yet deleted: the list has to drop the window on closing, not on
        // destruction.
        first->windowWillClose();
        QCOMPARE(OrchestrationHosts::all(), (QList<OrchestrationHost *>{&second}));
        delete first;
        OrchestrationHosts::setWindowed({});
        NotificationManager::shared().setWindows({});
    }

    // A window with a dirty editor asks first; Cancel and a failed save keep it open.
    void closeWithUnsavedEditor_data()
    {
        // An index into the dialog's buttons: 0 Save All, 1 Discard, 2 Cancel.
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("saveFails");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<QString>("onDisk");
        QTest::newRow("Save All") << 0 << false << true << "edited\n";
        QTest::newRow("Save All fails: stays open") << 0 << true << false << "";
        QTest::newRow("Discard") << 1 << false << true << "original\n";
        QTest::newRow("Cancel") << 2 << false << false << "original\n";
    }
    void closeWithUnsavedEditor()
    {
        QFETCH(int, button);
        QFETCH(bool, saveFails);
        QFETCH(bool, closes);
        QFETCH(QString, onDisk);
        // One folder per row, such as dirty-01 for the failing save, so no row finds another's
        // file.
        const QString dir = TestHome::makeDir(QStringLiteral("dirty-") + QString::number(button) + QString::number(saveFails));
        const QString path = dir + QStringLiteral("/notes.txt");
        {
            // The block closes the file, so its text is on disk before the editor reads it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("original\n");
        }
        ScriptedDialogPresenter presenter;
        presenter.buttons = {button};
        auto *controller = new QRVNWindowController;
        RecordingPersistence persistence(dir + QStringLiteral("/config"));
        controller->sessionManager()->setPersistence(&persistence);
        auto *editor = new QRVNFileEditor(path);
        controller->terminalPane()->addFileEditor(path, editor);
        // An edit made during loading could be overwritten by the text still to come.
        QTRY_VERIFY(!editor->isLoading());
        editor->textView()->setPlainText(QStringLiteral("edited\n"));
        QVERIFY(editor->isDirty());
        // With the folder gone the save has nowhere to write. Reading the file afterwards fails
        // too, which is the empty text expected in that row.
        if (saveFails)
            QVERIFY(QDir(dir).removeRecursively());
        QPointer<QRVNWindowController> weak(controller);
        controller->window()->show();
        // close() gives false when the window refuses. An accepted close also deletes the
        // controller a little later; after a refusal the test has to.
        QCOMPARE(controller->window()->close(), closes);
        QCOMPARE(presenter.shown.mid(2, 3), QStringList({"Save All", "Discard", "Cancel"}));
        if (saveFails)
            QVERIFY(presenter.shown.contains(QStringLiteral("Couldn't save file")));
        QFile file(path);
        QCOMPARE(file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString(), onDisk);
        if (closes) {
            QTRY_VERIFY(!weak);
        } else {
            QVERIFY(controller->window()->isVisible());
            delete controller;
        }
    }
};

QRVN_TEST(ProjectWindowTest)
} // namespace TestFile_ProjectWindowTest

#include "ProjectWindowTest.moc"
