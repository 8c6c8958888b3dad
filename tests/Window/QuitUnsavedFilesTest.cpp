#include "HeadlessTab.h"
#include "LiveSessions.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "ProjectManager.h"
#include "QRVNAppDelegate.h"
#include "QRVNFileEditor.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/RemoteWindowRestore.h"
#include "ScriptedDialogPresenter.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_QuitUnsavedFilesTest {
namespace {
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Two project windows, each with one file tab edited and not saved; every quit step
// records its name instead of running.
struct TwoDirtyWindows
{
    QRVNAppDelegate delegate;
    QStringList ran;
    QStringList files;

    explicit TwoDirtyWindows(const QString &name)
    {
        for (const QRVNAppDelegate::LaunchStep &step : delegate.launchSteps())
            delegate.replaceLaunchStep(step.name, [] {});
        delegate.applicationDidFinishLaunching();
        for (const QRVNAppDelegate::LaunchStep &step : delegate.quitSteps()) {
            const QString stepName = step.name;
            delegate.replaceLaunchStep(stepName, [this, stepName] { ran << stepName; });
        }
        for (const QString &letter : {QStringLiteral("a"), QStringLiteral("b")}) {
            const QString dir = TestHome::makeDir(name + QLatin1Char('-') + letter);
            const QString path = dir + QStringLiteral("/notes-") + letter + QStringLiteral(".md");
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write("hello\n");
            file.close();
            delegate.openProject(dir);
            files << path;
        }
        for (qsizetype i = 0; i < files.size() && i < delegate.windowControllers().size(); ++i) {
            QRVNTerminalPane *pane = delegate.windowControllers().at(i)->terminalPane();
            pane->openFile(files.at(i));
            if (QRVNFileEditor *editor = pane->fileEditors().value(files.at(i));
                editor && QTest::qWaitFor([editor] { return !editor->isLoading(); }))
                editor->textView()->setPlainText(QStringLiteral("edited ") + QString::number(i) + QLatin1Char('\n'));
        }
    }

    ~TwoDirtyWindows()
    {
        // Closing asks again about what is still unsaved; the answer is Discard.
        ScriptedDialogPresenter discard;
        discard.buttons = {1, 1};
        const QList<QRVNWindowController *> controllers = delegate.windowControllers();
        for (QRVNWindowController *controller : controllers)
            controller->window()->close();
        if (!QTest::qWaitFor([this] { return delegate.windowControllers().isEmpty(); }, 30000))
            qWarning("project windows still open after closing");
        const QList<ProjectManager::Project> projects = ProjectManager::shared().projects();
        for (const ProjectManager::Project &project : projects)
            ProjectManager::shared().removeProject(project.path);
    }

    QRVNFileEditor *editor(qsizetype i) const
    {
        return delegate.windowControllers().at(i)->terminalPane()->fileEditors().value(files.at(i));
    }

    // The first file's folder becomes a plain file: the write cannot succeed, even as root.
    void blockFirstSave() const
    {
        const QString dir = QFileInfo(files.first()).path();
        QVERIFY(QDir(dir).removeRecursively());
        QFile blocker(dir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
};

// A folder nothing new can be made in while the file in it stays as it was read, as on a
// full disk or a read-only mount: closed to others by its mode, to root by the immutable
// flag. Opened again when it goes, so the test home can be removed.
struct ClosedFolder
{
    QByteArray path;
    int flags = -1;
    bool closed = false;

    explicit ClosedFolder(const QString &dir)
        : path(QFile::encodeName(dir))
    {
        if (::geteuid() != 0) {
            closed = ::chmod(path.constData(), 0555) == 0;
            return;
        }
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        int immutable = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            immutable = flags | FS_IMMUTABLE_FL;
            closed = ::ioctl(fd, FS_IOC_SETFLAGS, &immutable) == 0;
        }
        ::close(fd);
    }
    ~ClosedFolder()
    {
        if (!closed)
            return;
        if (::geteuid() != 0) {
            ::chmod(path.constData(), 0755);
            return;
        }
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            ::close(fd);
        }
    }
};

const QStringList kQuestion{"Save changes to 2 files before quitting?",
                            "Your changes will be lost if you don't save them.", "Save All", "Discard", "Cancel"};
}

class QuitUnsavedFilesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        RemoteWindowRestore::setPath(TestHome::makeDir(QStringLiteral("unsaved-remote")) +
                                     QStringLiteral("/remote_windows.json"));
    }

    // Quitting with unsaved files in two windows asks once. "Save All" writes both and
    // quits; one file that cannot be written stops the quit after the others are saved;
    // "Discard" quits leaving the files as they were; "Cancel" keeps running and asks
    // again at the next Quit.
    void ownerQuit_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("failFirst");
        QTest::addColumn<bool>("quits");
        QTest::newRow("Save All") << 0 << false << true;
        QTest::newRow("Save All, one save fails") << 0 << true << false;
        QTest::newRow("Discard") << 1 << false << true;
        QTest::newRow("Cancel") << 2 << false << false;
    }
    void ownerQuit()
    {
        QFETCH(int, button);
        QFETCH(bool, failFirst);
        QFETCH(bool, quits);
        ScriptedDialogPresenter presenter;
        presenter.buttons = {button};
        TwoDirtyWindows w(QStringLiteral("owner-") + QString::number(button) + (failFirst ? "-fail" : ""));
        QCOMPARE(w.delegate.windowControllers().size(), 2);
        QVERIFY(w.editor(0) && w.editor(0)->isDirty());
        QVERIFY(w.editor(1) && w.editor(1)->isDirty());
        if (failFirst)
            w.blockFirstSave();

        w.delegate.requestQuit();

        QCOMPARE(presenter.shown.mid(0, 5), kQuestion);
        QCOMPARE(presenter.alerts.first().buttons.size(), 3);
        if (failFirst) {
            // Its folder is gone: asked whether to save anyway, then told the save failed.
            QCOMPARE(presenter.alerts.size(), 3);
            QCOMPARE(presenter.alerts.at(1).buttons, QStringList({"Save Anyway", "Cancel"}));
            QCOMPARE(presenter.alerts.at(2).message, QStringLiteral("Couldn't save file"));
        } else {
            QCOMPARE(presenter.alerts.size(), 1);
        }
        QCOMPARE(w.ran.contains(QStringLiteral("exit")), quits);
        QCOMPARE(w.ran.contains(QStringLiteral("saveSessions")), quits);
        const bool saved = button == 0;
        QCOMPARE(contentOf(w.files.at(1)), saved ? QByteArray("edited 1\n") : QByteArray("hello\n"));
        if (!failFirst)
            QCOMPARE(contentOf(w.files.at(0)), saved ? QByteArray("edited 0\n") : QByteArray("hello\n"));
        // What could not be saved is still in its editor.
        QCOMPARE(w.editor(0)->isDirty(), !saved || failFirst);
        QCOMPARE(w.editor(0)->textView()->toPlainText(), QStringLiteral("edited 0\n"));

        if (quits)
            return;
        // Still running: the next Quit asks again, about what is still unsaved.
        presenter.buttons = {1};
        presenter.alerts.clear();
        w.delegate.requestQuit();
        QCOMPARE(presenter.alerts.size(), 1);
        QCOMPARE(presenter.alerts.first().message, failFirst ? QStringLiteral("Save changes to 1 file before quitting?")
                                                             : kQuestion.first());
        QVERIFY(w.ran.contains(QStringLiteral("exit")));
    }

    // With nothing unsaved, Quit asks nothing.
    void cleanQuitAsksNothing()
    {
        ScriptedDialogPresenter presenter;
        TwoDirtyWindows w(QStringLiteral("clean"));
        for (qsizetype i = 0; i < 2; ++i)
            QVERIFY(w.editor(i)->writeBack());
        w.delegate.requestQuit();
        QVERIFY(presenter.alerts.isEmpty());
        QVERIFY(w.ran.contains(QStringLiteral("exit")));
    }

    // A signal cannot wait for an answer: nothing is asked, unsaved files are saved as
    // "Save All" would, and one that cannot be written does not stop the quit.
    void signalQuit_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("failFirst");
        QTest::addColumn<bool>("changedFirst");
        QTest::addColumn<bool>("closedFirst");
        QTest::newRow("SIGTERM") << SIGTERM << false << false << false;
        QTest::newRow("SIGINT") << SIGINT << false << false << false;
        QTest::newRow("SIGTERM, one save fails") << SIGTERM << true << false << false;
        QTest::newRow("SIGTERM, an agent changed the first file") << SIGTERM << false << true << false;
        // The file is as it was read, but its folder takes no new file: the write fails.
        QTest::newRow("SIGTERM, the first file's folder is closed") << SIGTERM << false << false << true;
    }
    void signalQuit()
    {
        QFETCH(int, signal);
        QFETCH(bool, failFirst);
        QFETCH(bool, changedFirst);
        QFETCH(bool, closedFirst);
        ScriptedDialogPresenter presenter;
        TwoDirtyWindows w(QStringLiteral("signal-") + QString(QTest::currentDataTag()).replace(' ', '-').remove(','));
        if (failFirst)
            w.blockFirstSave();
        std::optional<ClosedFolder> closed;
        if (closedFirst) {
            closed.emplace(QFileInfo(w.files.first()).path());
            if (!closed->closed)
                QSKIP("this file system cannot close a folder to writing");
        }
        const QString unsaved = ProductIdentity::current().configDirPath() + QStringLiteral("/unsaved");
        QDir(unsaved).removeRecursively();
        if (changedFirst) {
            // Another program's newer version, written the way editors and agents do.
            QFile newer(w.files.at(0) + QStringLiteral(".new"));
            QVERIFY(newer.open(QIODevice::WriteOnly));
            newer.write("the agent's version\n");
            newer.close();
            QVERIFY(::rename(QFile::encodeName(newer.fileName()).constData(), QFile::encodeName(w.files.at(0)).constData()) == 0);
        }
        QCOMPARE(::raise(signal), 0);
        QTRY_VERIFY_WITH_TIMEOUT(w.ran.contains(QStringLiteral("exit")), 30000);
        QVERIFY(presenter.alerts.isEmpty());
        QCOMPARE(contentOf(w.files.at(1)), QByteArray("edited 1\n"));
        if (!failFirst)
            QCOMPARE(contentOf(w.files.at(0)), changedFirst ? QByteArray("the agent's version\n")
                                               : closedFirst ? QByteArray("hello\n")
                                                             : QByteArray("edited 0\n"));
        QCOMPARE(w.editor(0)->isDirty(), failFirst || changedFirst || closedFirst);
        // Edits that could not go to their file are kept beside, never dropped.
        const QStringList aside = QDir(unsaved).entryList(QDir::Files);
        QCOMPARE(aside.size(), failFirst || changedFirst || closedFirst ? 1 : 0);
        if (!aside.isEmpty()) {
            QVERIFY(aside.first().endsWith(QStringLiteral("-notes-a.md")));
            QCOMPARE(contentOf(unsaved + QLatin1Char('/') + aside.first()), QByteArray("edited 0\n"));
        }
    }

    // Quitting while an agent runs names it and asks first; "Cancel" keeps everything
    // running, "Quit" with "Don't ask again" quits and asks no more.
    void liveAgentsAskFirst()
    {
        ScriptedDialogPresenter presenter;
        TwoDirtyWindows w(QStringLiteral("live-agent"));
        for (qsizetype i = 0; i < 2; ++i)
            QVERIFY(w.editor(i)->writeBack());
        SessionManager &manager = *w.delegate.windowControllers().first()->sessionManager();
        Session *agent = addHeadlessTab(manager, QStringLiteral("Yaga"), QStringLiteral("claude"));
        addHeadlessTab(manager, QStringLiteral("shell tab"), QStringLiteral("shell"));
        QVERIFY(!agent->terminalView()->startProcess(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, {}, TestHome::path()));
        QVERIFY(agent->terminalView()->isProcessRunning());

        presenter.buttons = {1};
        w.delegate.requestQuit();
        QCOMPARE(presenter.alerts.size(), 1);
        QCOMPARE(presenter.alerts.first().message, QStringLiteral("Quit Quorvane?"));
        QCOMPARE(presenter.alerts.first().informativeText, QStringLiteral("“Yaga” is still running and will end."));
        QCOMPARE(presenter.alerts.first().buttons, (QStringList{QStringLiteral("Quit"), QStringLiteral("Cancel")}));
        QVERIFY(presenter.alerts.first().checkbox);
        QVERIFY(!w.ran.contains(QStringLiteral("exit")));

        presenter.buttons = {0};
        presenter.checks = {true};
        w.delegate.requestQuit();
        QVERIFY(w.ran.contains(QStringLiteral("exit")));
        QVERIFY(!LiveSessions::confirmsQuit());
        LiveSessions::setConfirmsQuit(true);
        agent->terminalView()->terminateProcess();
    }
};

QRVN_TEST(QuitUnsavedFilesTest)
} // namespace TestFile_QuitUnsavedFilesTest

#include "QuitUnsavedFilesTest.moc"
