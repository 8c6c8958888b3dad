/*
 * Exercises the project file tree and the right column that holds it, working on real folders, a
 * real trash folder and real watchers, while dialogs and the remote host are scripted. A test
 * builds a folder from words, hands it to a fixture, calls the tree's handlers directly and
 * compares the drawn rows, turned into one string, with the expected string. Scans run in the
 * global thread pool and reach the tree through the event loop, so a step that changes the rows is
 * followed by settle() or a QTRY wait before anything is compared. Scripted answers must be queued
 * before the call that opens the dialog or sends the request.
 */
#include "ClickableRow.h"
#include "FileTreeWatcher.h"
#include "FlippedStack.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UrlOpener.h"
#include "Platform/UserDefaults.h"
#include "Player/QRVNYouTubePlayer.h"
#include "QRVNFileTreeView.h"
#include "QRVNRightColumn.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QThreadPool>
#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace TestFile_FileTreeViewTest {
namespace {
// Lets every pending scan finish and its rows reach the tree.
void settle()
{
    // One round delivers queued calls, which may start scans, waits up to 20 seconds for the pool,
    // then delivers what the scans posted back. Further rounds cover a delivery that itself starts
    // another scan.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone(20000);
        QCoreApplication::processEvents();
    }
}

// Builds a folder from words: "name/" a folder, "name" a file holding its own name,
// "name@target" a symbolic link.
QString makeProject(const QString &name, const QStringList &items)
{
    // The folder has to come back without earlier contents: the data rows of one test reuse its
    // name, and symlink() fails on an entry that already exists.
    const QString dir = TestHome::makeDir(name);
    for (const QString &item : items) {
        const QString path = dir + QLatin1Char('/') + item.section(QLatin1Char('@'), 0, 0);
        // The target is stored as written, so it is relative to the link's own folder and may name
        // nothing at all. Parent folders are not made here: a link inside a folder must come after
        // an item that creates that folder.
        if (item.contains(QLatin1Char('@'))) {
            if (::symlink(QFile::encodeName(item.section(QLatin1Char('@'), 1)).constData(),
                          QFile::encodeName(path).constData()) != 0)
                qFatal("cannot make link %s", qPrintable(path));
        } else if (item.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(path);
        } else {
            // A file's parents are made on the way. Its content is the whole word, so
            // "src/main.cpp" holds "src/main.cpp" and a copied or moved file can be recognised by
            // what it holds.
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(item.toUtf8()) < 0)
                qFatal("cannot write %s", qPrintable(path));
        }
    }
    return dir;
}

// Looks at the entry itself and not at its target, so a dangling link counts as a link too.
bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<none>");
}

// The rows in the order drawn, top to bottom. Notices are plain labels in the same stack and are
// passed over.
QList<ClickableRow *> rowsOf(const QRVNFileTreeView &tree)
{
    QList<ClickableRow *> rows;
    for (QWidget *view : tree.filesStack()->arrangedSubviews()) {
        if (auto *row = dynamic_cast<ClickableRow *>(view))
            rows << row;
    }
    return rows;
}

// The list as words: "<depth>:<name>", folders with "/" and "+" when open; notices as
// "[<text>]".
QString listed(const QRVNFileTreeView &tree)
{
    // Goes by the widgets and not by the tree's own state, so a comparison covers what is really
    // drawn. Widgets that are neither a row nor a label add no word.
    QStringList words;
    for (QWidget *view : tree.filesStack()->arrangedSubviews()) {
        if (const auto *row = dynamic_cast<ClickableRow *>(view)) {
            // Undoes the indentation of 2 + 12 * depth pixels: a left margin of 26 gives (26 - 2)
            // / 12 = 2.
            const int depth = (row->layout()->contentsMargins().left() - 2) / 12;
            // Looked up without a null check: a row must have children named "chevron" and "name",
            // files included, where the chevron's symbol is empty.
            const QString chevron = row->findChild<QLabel *>(QStringLiteral("chevron"))->property("symbol").toString();
            words << QString::number(depth) + QLatin1Char(':') + row->findChild<QLabel *>(QStringLiteral("name"))->text()
                    + (row->isDirectory ? QStringLiteral("/") : QString())
                    + (chevron == QLatin1String("chevron.down") ? QStringLiteral("+") : QString());
        } else if (const auto *label = qobject_cast<const QLabel *>(view)) {
            words << QLatin1Char('[') + label->text() + QLatin1Char(']');
        }
    }
    return words.join(QLatin1Char(' '));
}

// Compares the bare name, so with equal names in two folders the topmost row wins. Gives nullptr
// when no row matches; a row may be replaced by a later refresh, so look it up again instead of
// keeping it.
ClickableRow *rowNamed(const QRVNFileTreeView &tree, const QString &name)
{
    for (ClickableRow *row : rowsOf(tree)) {
        if (row->findChild<QLabel *>(QStringLiteral("name"))->text() == name)
            return row;
    }
    return nullptr;
}

// Menu texts in order with "-" for a separator, so one comparison checks wording, order and
// grouping together.
QStringList titles(const QMenu *menu)
{
    QStringList words;
    for (const QAction *action : menu->actions())
        words << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return words;
}

// Takes the place of the shared opener for as long as it lives and notes the paths to reveal, so
// no file manager starts. The destructor clears the shared pointer, so two of these must not
// overlap. Opening a link is reported as done without doing it.
class RevealRecorder : public UrlOpener
{
public:
    QStringList revealed;
    RevealRecorder() { UrlOpener::setShared(this); }
    ~RevealRecorder() override { UrlOpener::setShared(nullptr); }
    bool open(const QUrl &, const std::function<void()> &) override { return true; }
    bool reveal(const QString &path) override
    {
        revealed << path;
        return true;
    }
};

// A tree reading `manager` as the key window's, drawn once.
struct Fixture
{
    // Members are destroyed in reverse order, so the tree goes first, while the presenter and the
    // manager it reads still exist.
    SessionManager manager;
    ScriptedDialogPresenter presenter;
    QRVNFileTreeView tree;

    // std::nullopt stands for a window without a project. The tree already exists when the project
    // is set, and the closing settle() lets its first rows arrive, so tests may compare straight
    // after construction.
    explicit Fixture(const std::optional<QString> &project)
    {
        manager.setProjectDir(project);
        SessionManager::setCurrent(&manager);
        tree.resize(276, 600);
        settle();
    }
    // Runs before the members are destroyed, so the current manager is cleared while it is still a
    // live object.
    ~Fixture() { SessionManager::setCurrent(nullptr); }
    void refresh()
    {
        tree.refresh();
        settle();
    }
    // Calls the click handler with the row, without a mouse event. A failed QVERIFY2 returns from
    // this helper alone: the test is marked failed but its next line still runs.
    void click(const QString &name)
    {
        ClickableRow *row = rowNamed(tree, name);
        QVERIFY2(row, qPrintable(name));
        tree.fileRowClicked(row);
        settle();
    }
    // The last alert as "<message>|<informative text>".
    QString lastAlert() const
    {
        // A prompt counts as an alert as well. After a prompt that led to no error this gives the
        // prompt itself, which is why callers that prompt look at the number of alerts first.
        return presenter.alerts.isEmpty() ? QString()
                                          : presenter.alerts.last().message + QLatin1Char('|')
                + presenter.alerts.last().informativeText;
    }
};

// A whole project window: the tree in its right column, files opened in its pane.
struct WindowFixture
{
    // The order of the members matters: the presenter is there before the controller is built and
    // outlives it, and `tree` is initialised from the finished controller. The tree belongs to the
    // controller's right column and is not deleted here.
    ScriptedDialogPresenter presenter;
    QRVNWindowController controller;
    QRVNFileTreeView *tree;

    explicit WindowFixture(const QString &project)
        : tree(controller.rightColumn()->fileTree())
    {
        controller.sessionManager()->setProjectDir(project);
        tree->refresh();
        settle();
    }
    QString lastAlert() const
    {
        return presenter.alerts.isEmpty() ? QString()
                                          : presenter.alerts.last().message + QLatin1Char('|')
                + presenter.alerts.last().informativeText;
    }
};
}

// Qt Test runs the private slots in the order declared, and a slot with a "_data" partner once for
// each row of it. Since the class uses Q_OBJECT inside a .cpp file, the .moc include at the end is
// needed to build it.
class FileTreeViewTest : public QObject
{
    Q_OBJECT
    QString m_trash;

private Q_SLOTS:
    // Runs once before the other slots, so the variable is in place before anything is deleted. By
    // the freedesktop rules the home trash is "$XDG_DATA_HOME/Trash", which is where
    // movingToTheTrash() looks afterwards.
    void initTestCase()
    {
        // The Trash of this run only.
        const QString data = TestHome::makeDir(QStringLiteral("xdg-data"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        m_trash = data + QStringLiteral("/Trash");
    }
    // Runs before each test and each data row. The filter settings live in shared defaults and
    // filters() changes them; with the keys removed both filters are on, as the expected rows
    // elsewhere assume.
    void init()
    {
        UserDefaults::standard().remove(QRVNFileTreeView::hideHiddenKey);
        UserDefaults::standard().remove(QRVNFileTreeView::hideLibrariesKey);
    }

    void abbreviateHome_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("shown");
        const QString home = QDir::homePath();
        QTest::newRow("home itself") << home << "~";
        QTest::newRow("inside") << home + "/p" << "~/p";
        // With the home "/home/u" the path "/home/ux/p" begins with the same letters but lies
        // outside it, so a plain prefix test would wrongly give "~x/p".
        QTest::newRow("a sibling whose name extends home's") << home + "x/p" << home + "x/p";
        QTest::newRow("elsewhere") << "/srv/app" << "/srv/app";
        QTest::newRow("none") << QString() << QString();
    }
    void abbreviateHome()
    {
        QFETCH(QString, path);
        QFETCH(QString, shown);
        QCOMPARE(QRVNFileTreeView::abbreviateHome(path), shown);
    }

    void noticesInPlaceOfRows_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("pathLabel");
        QTest::newRow("no project") << "none" << "[No project open]" << "";
        // "<project>" is not compared as such: where a project folder exists, the test works out
        // the label from its real path.
        QTest::newRow("nothing visible") << "empty" << "[Empty]" << "<project>";
        QTest::newRow("remote terminal") << "remote" << "[remote terminal only — no host mode]"
                                         << "\U0001F310 /srv/far";
        QTest::newRow("host before its first listing") << "host" << "[Waiting for the host…]"
                                                       << "\U0001F310 box:/srv/app";
    }
    // `kind` picks the set-up: no project, a folder with nothing to show, a remote terminal, or a
    // host link. Each has its own notice, and the path label and the menu of empty space are
    // checked along with it.
    void noticesInPlaceOfRows()
    {
        QFETCH(QString, kind);
        QFETCH(QString, notice);
        QFETCH(QString, pathLabel);
        std::optional<QString> project;
        // The folder does hold entries, but the two default filters take them out, one each.
        // "[Empty]" therefore means nothing visible, not nothing on disk.
        if (kind == QLatin1String("empty"))
            project = makeProject(QStringLiteral("tree-empty"), {QStringLiteral(".hidden"), QStringLiteral("node_modules/")});
        Fixture f(project);
        HostProjectLink link;
        if (kind == QLatin1String("remote"))
            f.manager.setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/far")});
        if (kind == QLatin1String("host")) {
            // The link gets a remote and a name but neither a client nor a host path, so no
            // listing can have come in yet.
            link.setRemote(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
            link.setHostName(QStringLiteral("box"));
            f.manager.setHostLink(&link);
        }
        f.refresh();
        QCOMPARE(listed(f.tree), notice);
        QCOMPARE(f.tree.pathLabel()->text(), project ? QRVNFileTreeView::abbreviateHome(*project) : pathLabel);
        // The menu of empty space works on the project folder only.
        f.tree.newFileClicked();
        // With a project the click shows exactly one alert, the name prompt. Without one it must
        // return before asking, since there is no folder to create in.
        QCOMPARE(f.presenter.alerts.size(), project ? 1 : 0);
        // `link` is declared after `f` and so destroyed before it; the manager has to let go of
        // the pointer first.
        f.manager.setHostLink(nullptr);
    }

    // Folders open and close by a click; a folder closed and opened again brings back its
    // open subfolders; a renamed folder shows closed and, renamed back, open again. Rows
    // that did not change are not rebuilt.
    void expansionIsRemembered()
    {
        const QString project = makeProject(QStringLiteral("tree-expand"),
                                            {QStringLiteral("src/inner/deep.txt"), QStringLiteral("src/main.cpp"),
                                             QStringLiteral("README")});
        Fixture f(project);
        QCOMPARE(listed(f.tree), QStringLiteral("0:src/ 0:README"));
        f.click(QStringLiteral("src"));
        // The row of "inner" exists only while "src" is open, so the two clicks cannot change
        // places.
        f.click(QStringLiteral("inner"));
        QCOMPARE(listed(f.tree), QStringLiteral("0:src/+ 1:inner/+ 2:deep.txt 1:main.cpp 0:README"));
        f.click(QStringLiteral("src"));
        QCOMPARE(listed(f.tree), QStringLiteral("0:src/ 0:README"));
        f.click(QStringLiteral("src"));
        QCOMPARE(listed(f.tree), QStringLiteral("0:src/+ 1:inner/+ 2:deep.txt 1:main.cpp 0:README"));

        // A QPointer turns null when its widget is deleted. That it is still set after the refresh
        // shows the very same row widget was kept, not an equal one built in its place.
        QPointer<ClickableRow> kept = rowNamed(f.tree, QStringLiteral("main.cpp"));
        const std::optional<QString> signature = f.tree.lastFilesSig();
        f.refresh();
        QVERIFY(kept);
        QCOMPARE(f.tree.lastFilesSig(), signature);

        // One text for each of the two rename prompts, used in order: "src" becomes "lib", then
        // "lib" becomes "src".
        f.presenter.fieldTexts = {QStringLiteral("lib"), QStringLiteral("src")};
        // The handler takes a QVariant. Wrapping the sum in QString(...) makes the payload a
        // string even in builds where "+" gives a string builder object.
        f.tree.renameEntry(QString(project + QStringLiteral("/src")));
        settle();
        QCOMPARE(listed(f.tree), QStringLiteral("0:lib/ 0:README"));
        f.tree.renameEntry(QString(project + QStringLiteral("/lib")));
        settle();
        QCOMPARE(listed(f.tree), QStringLiteral("0:src/+ 1:inner/+ 2:deep.txt 1:main.cpp 0:README"));
        // Open folders are remembered by absolute path. That is why "lib" came up closed, and why
        // the old entries fit again once the name was back.
        QVERIFY(f.tree.expandedDirs().contains(project + QStringLiteral("/src/inner")));
    }

    // The rows are put in place with the list hidden; shown again, it stays where the owner
    // had scrolled it.
    void refreshKeepsTheScrollPosition()
    {
        QStringList files;
        // Numbers are padded to three digits, file-000 to file-199, so the order by name is also
        // the order by number.
        for (int i = 0; i < 200; ++i)
            files << QStringLiteral("file-%1.txt").arg(i, 3, 10, QLatin1Char('0'));
        const QString project = makeProject(QStringLiteral("tree-scrolled"), files);
        Fixture f(project);
        f.tree.resize(276, 300);
        f.tree.show();
        QTRY_VERIFY(f.tree.isVisible());
        QScrollBar *bar = f.tree.filesScroll()->verticalScrollBar();
        // 200 rows of 24 pixels make 4800 pixels in a tree 300 pixels high, so the range reaches
        // past 2000 once the layout has run. Setting the value earlier would cut it to the smaller
        // range.
        QTRY_VERIFY(bar->maximum() > 2000);
        bar->setValue(2000);
        // Opening for writing creates the file, and the temporary QFile closes it at the end of
        // the statement. "added.txt" sorts above the "file-" rows, so the list grows above the
        // visible part.
        QVERIFY(QFile(project + QStringLiteral("/added.txt")).open(QIODevice::WriteOnly));
        f.refresh();
        QTRY_VERIFY(rowNamed(f.tree, QStringLiteral("added.txt")));
        QCoreApplication::processEvents();
        // What is kept is the pixel offset, not the row at the top: the contents move down by the
        // new row while the bar's value stays 2000.
        QCOMPARE(bar->value(), 2000);
        // Visibility counts the parents too, so this fails if the list was left hidden after the
        // rows were placed.
        QVERIFY(rowsOf(f.tree).first()->isVisible());
    }

    // A row is indented by its depth and shows a chevron only for folders.
    void rowLayout()
    {
        const QString project = makeProject(QStringLiteral("tree-rows"), {QStringLiteral("a/b/c.txt")});
        Fixture f(project);
        f.click(QStringLiteral("a"));
        f.click(QStringLiteral("b"));
        // Geometry is only settled once the widget is shown and its layouts have run; the heights
        // and positions below depend on it.
        f.tree.show();
        QTRY_VERIFY(f.tree.isVisible());
        QCoreApplication::processEvents();
        const QList<ClickableRow *> rows = rowsOf(f.tree);
        QCOMPARE(rows.size(), 3);
        // One chain of nested entries, drawn parent before child, so the row's index equals its
        // depth. The chevrons start at 2, 14 and 26 pixels.
        for (int depth = 0; depth < 3; ++depth) {
            ClickableRow *row = rows.at(depth);
            QCOMPARE(row->height(), 24);
            QCOMPARE(row->findChild<QLabel *>(QStringLiteral("chevron"))->geometry().left(), 2 + 12 * depth);
            QCOMPARE(row->findChild<QLabel *>(QStringLiteral("icon"))->property("symbol").toString(),
                     depth < 2 ? QStringLiteral("folder") : QStringLiteral("doc"));
        }
        QCOMPARE(rows.last()->filePath, std::optional<QString>(project + QStringLiteral("/a/b/c.txt")));
        QVERIFY(!rows.last()->isDirectory);
        QVERIFY(rows.last()->findChild<QLabel *>(QStringLiteral("chevron"))->property("symbol").toString().isEmpty());
    }

    // A scan that finishes after a newer refresh began changes nothing on screen.
    void staleScanIsDropped()
    {
        const QString first = makeProject(QStringLiteral("tree-stale-a"), {QStringLiteral("old.txt")});
        const QString second = makeProject(QStringLiteral("tree-stale-b"), {QStringLiteral("new.txt")});
        Fixture f(std::nullopt);
        QCOMPARE(listed(f.tree), QStringLiteral("[No project open]"));

        // One worker, and the second scan queued behind a task the test holds: the first
        // scan's rows arrive while the second refresh is the newest.
        QThreadPool *pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        // With one worker the tasks run one after another in the order queued, which the steps
        // below rely on. The pool is shared by the process, so the old limit is put back at the
        // end.
        pool->setMaxThreadCount(1);
        QSemaphore gate;
        f.manager.setProjectDir(first);
        f.tree.refresh();
        QSemaphore firstDone;
        // Queued behind the first scan on the single worker, so its release proves that the scan
        // is over. Waiting on the semaphore runs no events, so the scan's rows are still
        // undelivered at that point.
        pool->start([&firstDone] { firstDone.release(); });
        QVERIFY(firstDone.tryAcquire(1, 20000));
        // Occupies the worker until the gate opens. The second scan stays queued, and the second
        // refresh is the newest without having a result.
        pool->start([&gate] { gate.acquire(); });
        f.manager.setProjectDir(second);
        f.tree.refresh();
        // Now events run and the first scan's rows are delivered. The old notice must still stand:
        // "old.txt" belongs to a refresh that has been overtaken.
        QTest::qWait(100);
        QCoreApplication::processEvents();
        QCOMPARE(listed(f.tree), QStringLiteral("[No project open]"));
        // Has to come before settle(), which waits for the pool and would otherwise sit out its
        // timeout behind the held task.
        gate.release();
        settle();
        pool->setMaxThreadCount(threads);
        QCOMPARE(listed(f.tree), QStringLiteral("0:new.txt"));
    }

    // Creating through the prompt: relative paths make their folders and open them, the
    // new file opens in a tab; names leading out of the folder, existing names and
    // failures change nothing and open nothing.
    void creating_data()
    {
        QTest::addColumn<QString>("entered");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<QString>("alert");   // "" none
        QTest::addColumn<QString>("created"); // relative path made, "" none
        QTest::addColumn<QString>("rows");
        // The rows when nothing was created. "ghost" is a link to a name that does not exist and
        // still gets a file row.
        const QString untouched = QStringLiteral("0:ghost 0:notes.txt");
        QTest::newRow("a/b/c.txt") << "a/b/c.txt" << false << "" << "a/b/c.txt" << "0:a/+ 1:b/+ 2:c.txt 0:ghost 0:notes.txt";
        QTest::newRow("trimmed name") << "  spaced.txt \n" << false << "" << "spaced.txt"
                                      << "0:ghost 0:notes.txt 0:spaced.txt";
        // The folders on the way to the new one are opened so that it can be seen; the new folder
        // itself is closed. Hence "made/" has a "+" and "inner/" has none.
        QTest::newRow("a folder stays closed") << "made/inner" << true << "" << "made/inner" << "0:made/+ 1:inner/ " + untouched;
        QTest::newRow("leading slash stays inside") << "/abs.txt" << false << "" << "abs.txt"
                                                    << "0:abs.txt 0:ghost 0:notes.txt";
        // "%1" is filled in here for each row, while "<folder>" and "<project>" are replaced in
        // creating(), where the real folder is known.
        const QString outside = QStringLiteral("Invalid name|\"%1\" leads outside \"<folder>\": a new entry must stay "
                                               "inside the folder it is made in.");
        QTest::newRow("../x") << "../x" << false << outside.arg("../x") << "" << untouched;
        // Steps down once and up twice, so it ends beside the project although it begins with an
        // ordinary name. "a" must not be left behind either, as the unchanged rows show.
        QTest::newRow("a/../../x") << "a/../../x" << true << outside.arg("a/../../x") << "" << untouched;
        QTest::newRow("the folder itself") << "." << true << outside.arg(".") << "" << untouched;
        QTest::newRow("existing name") << "notes.txt" << false << "Already exists|notes.txt" << "" << untouched;
        // An existence check that follows links reports false for a dangling one. Writing through
        // it would then create "nowhere", which creating() checks for.
        QTest::newRow("a dangling link counts") << "ghost" << false << "Already exists|ghost" << "" << untouched;
        QTest::newRow("under a file") << "notes.txt/x.txt" << false << "Couldn't create|Not a directory: <project>/notes.txt"
                                      << "" << untouched;
        QTest::newRow("folder under a file") << "notes.txt/x" << true
                                             << "Couldn't create|Not a directory: <project>/notes.txt" << "" << untouched;
        // 300 characters are more than the 255 bytes that common Linux file systems allow for a
        // name, so the failure comes from creating the file itself. Without a "|" only the alert's
        // title is compared.
        QTest::newRow("the file itself fails") << QString(300, QLatin1Char('n')) << false << "Couldn't create" << ""
                                               << untouched;
    }
    void creating()
    {
        QFETCH(QString, entered);
        QFETCH(bool, isDirectory);
        QFETCH(QString, alert);
        QFETCH(QString, created);
        QFETCH(QString, rows);
        const QString project =
            makeProject(QStringLiteral("tree-create"), {QStringLiteral("notes.txt"), QStringLiteral("ghost@nowhere")});
        WindowFixture f(project);
        f.presenter.fieldTexts = {entered};
        if (isDirectory)
            f.tree->newFolderClicked();
        else
            f.tree->newFileClicked();
        settle();
        // The first alert is the name prompt; a refusal or an error comes after it as a second
        // one.
        const DialogPresenter::Alert &prompt = f.presenter.alerts.first();
        QCOMPARE(prompt.message, isDirectory ? QStringLiteral("New Folder") : QStringLiteral("New File"));
        QCOMPARE(prompt.field->placeholder, isDirectory ? QStringLiteral("new-folder") : QStringLiteral("new-file.txt"));
        QCOMPARE(prompt.buttons, (QStringList{QStringLiteral("Create"), QStringLiteral("Cancel")}));

        const QString shownAlert = f.presenter.alerts.size() > 1 ? f.lastAlert() : QString();
        // Three cases: an expectation with "|" is compared whole after the placeholders are filled
        // in, one without it must match the title, and an empty one means that nothing followed
        // the prompt.
        if (alert.contains(QLatin1Char('|')))
            QCOMPARE(shownAlert, QString(alert)
                                     .replace(QStringLiteral("<project>"), QRVNFileTreeView::abbreviateHome(project))
                                     .replace(QStringLiteral("<folder>"), QFileInfo(project).fileName()));
        else if (!alert.isEmpty())
            QVERIFY2(shownAlert.startsWith(alert + QLatin1Char('|')), qPrintable(shownAlert));
        else
            QCOMPARE(shownAlert, QString());
        QCOMPARE(listed(*f.tree), rows);
        // Both "../x" and "a/../../x" would land here, next to the project folder, which the
        // tree's rows could not show.
        QVERIFY(!QFileInfo::exists(QFileInfo(project).path() + QStringLiteral("/x")));
        QVERIFY(!QFileInfo::exists(project + QStringLiteral("/nowhere")));
        // The file still holds its own name, so neither the refused "notes.txt" nor the paths
        // beneath it cut it short or replaced it.
        QCOMPARE(readAll(project + QStringLiteral("/notes.txt")), QStringLiteral("notes.txt"));
        const QStringList opened = f.controller.terminalPane()->openFiles();
        if (created.isEmpty()) {
            QCOMPARE(opened, QStringList());
            return;
        }
        const QString target = project + QLatin1Char('/') + created;
        QCOMPARE(QFileInfo(target).isDir(), isDirectory);
        // A new folder opens no tab. A new file starts empty and is the one file open in the pane.
        if (isDirectory) {
            QCOMPARE(opened, QStringList());
        } else {
            QCOMPARE(QFileInfo(target).size(), 0);
            QCOMPARE(opened, QStringList{target});
        }
    }

    void renaming_data()
    {
        QTest::addColumn<QString>("entered");
        QTest::addColumn<QString>("alert");
        QTest::addColumn<QString>("rows");
        QTest::newRow("blank") << "  " << "" << "0:dir/ 0:a.txt 0:b.txt";
        // The name exists, being the entry's own, yet this is no clash: like a blank name it ends
        // the rename without an alert.
        QTest::newRow("unchanged") << "a.txt" << "" << "0:dir/ 0:a.txt 0:b.txt";
        QTest::newRow("onto an existing name") << "b.txt" << "Already exists|b.txt" << "0:dir/ 0:a.txt 0:b.txt";
        QTest::newRow("onto a folder") << "dir" << "Already exists|dir" << "0:dir/ 0:a.txt 0:b.txt";
        const QString invalid = QStringLiteral("Invalid name|\"%1\": a name may not contain \"/\" nor be \".\" or \"..\".");
        QTest::newRow("a path") << "dir/a.txt" << invalid.arg("dir/a.txt") << "0:dir/ 0:a.txt 0:b.txt";
        QTest::newRow("up") << ".." << invalid.arg("..") << "0:dir/ 0:a.txt 0:b.txt";
        // Blanks around the name are dropped. The row moves below "b.txt" because the list is
        // sorted anew.
        QTest::newRow("a new name") << " c.txt " << "" << "0:dir/ 0:b.txt 0:c.txt";
    }
    void renaming()
    {
        QFETCH(QString, entered);
        QFETCH(QString, alert);
        QFETCH(QString, rows);
        const QString project = makeProject(QStringLiteral("tree-rename"),
                                            {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("dir/")});
        Fixture f(project);
        f.presenter.fieldTexts = {entered};
        f.tree.renameEntry(QString(project + QStringLiteral("/a.txt")));
        settle();
        const DialogPresenter::Alert &prompt = f.presenter.alerts.first();
        QCOMPARE(prompt.informativeText, QStringLiteral("New name for \"a.txt\":"));
        QCOMPARE(prompt.field->text, QStringLiteral("a.txt"));
        // With just the prompt shown, the outcome counts as an empty string; otherwise the second
        // alert is compared.
        QCOMPARE(f.presenter.alerts.size() > 1 ? f.lastAlert() : QString(), alert);
        QCOMPARE(listed(f.tree), rows);
        // The system's rename() replaces an existing file without asking, so the clash must be
        // found beforehand. The content shows that "b.txt" is still the old file and not "a.txt"
        // moved over it.
        QCOMPARE(readAll(project + QStringLiteral("/b.txt")), QStringLiteral("b.txt"));
    }

    // Works on a path that does not exist, so each operation fails on disk. Each failure must be
    // told to the owner and the rows must stay as they are.
    void failuresAreReported()
    {
        const QString project = makeProject(QStringLiteral("tree-fail"), {QStringLiteral("keep.txt")});
        Fixture f(project);
        const QString gone = project + QStringLiteral("/gone.txt");
        f.presenter.fieldTexts = {QStringLiteral("other.txt")};
        f.tree.renameEntry(gone);
        QVERIFY(f.lastAlert().startsWith(QStringLiteral("Couldn't rename|No such file or directory")));
        f.tree.duplicateEntry(gone);
        QVERIFY(f.lastAlert().startsWith(QStringLiteral("Couldn't duplicate|No such file or directory")));
        // Answers are button positions: 0 is "Move to Trash" and 1 is "Cancel", in the order the
        // dialog lists them.
        f.presenter.buttons = {0};
        f.tree.deleteEntry(gone);
        QVERIFY(f.lastAlert().startsWith(QStringLiteral("Couldn't delete|")));
        settle();
        QCOMPARE(listed(f.tree), QStringLiteral("0:keep.txt"));
        // A payload that is not a path does nothing.
        const qsizetype shown = f.presenter.alerts.size();
        // QVariant(7) converts to the text "7" if asked for a string, so a handler has to check
        // the type of its payload and not just convert it. Not even a prompt may appear.
        for (auto handler : {&QRVNFileTreeView::renameEntry, &QRVNFileTreeView::duplicateEntry,
                             &QRVNFileTreeView::deleteEntry, &QRVNFileTreeView::newFileHere})
            (f.tree.*handler)(QVariant(7));
        QCOMPARE(f.presenter.alerts.size(), shown);
    }

    void duplicates()
    {
        const QString project = makeProject(
            QStringLiteral("tree-dup"),
            {QStringLiteral("notes.txt"), QStringLiteral("src/main.cpp"), QStringLiteral("src/link@main.cpp"),
             QStringLiteral("archive.tar.gz"), QStringLiteral("Makefile"), QStringLiteral(".bashrc"),
             QStringLiteral("pointer@notes.txt")});
        Fixture f(project);
        // No settle() between the calls: each copy is on disk when the call returns, and the next
        // free name is found from the disk, not from the rows.
        const auto duplicate = [&](const QString &name) {
            f.tree.duplicateEntry(QString(project + QLatin1Char('/') + name));
        };
        // Gives "notes copy.txt", then "notes copy 2.txt", then "notes copy 3.txt": the first copy
        // has no number and counting starts at 2.
        for (int i = 0; i < 3; ++i)
            duplicate(QStringLiteral("notes.txt"));
        for (const QString &name : {QStringLiteral("src"), QStringLiteral("archive.tar.gz"), QStringLiteral("Makefile"),
                                    QStringLiteral(".bashrc"), QStringLiteral("pointer")})
            duplicate(name);
        QVERIFY(f.presenter.alerts.isEmpty());
        // Hidden is needed for ".bashrc" and its copy; the tree's own filters play no part in this
        // listing.
        QStringList names = QDir(project).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.sort();
        // " copy" goes before the last suffix only, so "archive.tar.gz" becomes "archive.tar
        // copy.gz". A leading dot starts no suffix, hence ".bashrc copy". The plain sort puts
        // "notes copy 2.txt" before "notes copy.txt" because a blank sorts before a dot.
        QCOMPARE(names, (QStringList{".bashrc", ".bashrc copy", "Makefile", "Makefile copy", "archive.tar copy.gz",
                                     "archive.tar.gz", "notes copy 2.txt", "notes copy 3.txt", "notes copy.txt",
                                     "notes.txt", "pointer", "pointer copy", "src", "src copy"}));
        QCOMPARE(readAll(project + QStringLiteral("/notes copy 3.txt")), QStringLiteral("notes.txt"));
        QCOMPARE(readAll(project + QStringLiteral("/src copy/main.cpp")), QStringLiteral("src/main.cpp"));
        // Links are copied as links, not as what they point to.
        QVERIFY(isLink(project + QStringLiteral("/src copy/link")));
        // symLinkTarget() resolves the stored text against the link's folder. The relative
        // "main.cpp" was kept, so the copied link leads to the copy's file and not back into
        // "src".
        QCOMPARE(QFileInfo(project + QStringLiteral("/src copy/link")).symLinkTarget(),
                 project + QStringLiteral("/src copy/main.cpp"));
        QVERIFY(isLink(project + QStringLiteral("/pointer copy")));
        settle();
        QVERIFY(listed(f.tree).contains(QStringLiteral("0:notes copy 3.txt")));
    }

    // A folder is duplicated whole, or the owner is told what could not be copied: never a
    // copy that silently lacks part of it.
    void duplicatingAFolderCopiesAllOrSaysSo_data()
    {
        QTest::addColumn<QString>("inside"); // what the folder holds besides ok.txt
        QTest::addColumn<bool>("told"); // the copy cannot be whole and the owner is told why
        QTest::newRow("a folder that cannot be read") << QStringLiteral("locked") << true;
        // A folder without write permission takes no new entries, so the copy has to be filled
        // before it gets the mode of the original.
        QTest::newRow("a read-only folder") << QStringLiteral("read-only") << false;
        // The byte 0xE9 followed by a dot is not valid UTF-8. The name does not survive a trip
        // through QString, so the copy has to work with the raw bytes.
        QTest::newRow("a name that is not UTF-8") << QStringLiteral("latin1") << false;
    }
    void duplicatingAFolderCopiesAllOrSaysSo()
    {
        QFETCH(QString, inside);
        QFETCH(bool, told);
        // Root ignores permission bits, so the expected failure would not happen.
        if (inside == QLatin1String("locked") && ::geteuid() == 0)
            QSKIP("running as root, which reads a folder of mode 000 all the same");
        const QString project =
            makeProject(QStringLiteral("tree-dup-whole-") + QString::fromLatin1(QTest::currentDataTag()),
                        {QStringLiteral("dir/ok.txt"), QStringLiteral("dir/sub/in.txt")});
        // The escape ends at the dot, which is no hexadecimal digit, so the name holds the single
        // byte 0xE9 between "caf" and ".txt".
        const QByteArray latin1Name = QFile::encodeName(project) + "/dir/sub/caf\xe9.txt";
        if (inside == QLatin1String("latin1")) {
            QFile named;
            // QFile takes names as QString, which cannot carry this one. The file is therefore
            // made with open() on the bytes and only its handle is given to QFile, which closes it
            // at the end.
            QVERIFY(named.open(::fdopen(::open(latin1Name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), "w"),
                               QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
            QCOMPARE(named.write("latin"), 5);
        }
        const QString sub = project + QStringLiteral("/dir/sub");
        // An empty set of permissions is mode 000. It is set after the files were made, since
        // nothing could be put into the folder afterwards.
        if (inside == QLatin1String("locked"))
            QVERIFY(QFile::setPermissions(sub, QFileDevice::Permissions()));
        if (inside == QLatin1String("read-only"))
            QVERIFY(QFile::setPermissions(sub, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        Fixture f(project);
        f.tree.duplicateEntry(QString(project + QStringLiteral("/dir")));
        // The message names the subfolder that could not be read, not the folder that was to be
        // duplicated.
        QCOMPARE(f.lastAlert(), told ? QStringLiteral("Couldn't duplicate|Permission denied: ")
                                           + QRVNFileTreeView::abbreviateHome(sub)
                                     : QString());
        // Gives the owner full access again before any return below, since a folder without it
        // could not be emptied later.
        QFile::setPermissions(sub, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString copy = project + QStringLiteral("/dir copy/sub");
        if (told)
            return;
        // The copy takes over the mode: a read-only folder gives a read-only copy, and an ordinary
        // one stays writable.
        QCOMPARE(QFileInfo(copy).permissions() & (QFileDevice::ReadOwner | QFileDevice::WriteOwner),
                 inside == QLatin1String("read-only") ? QFileDevice::ReadOwner
                                                      : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(readAll(copy + QStringLiteral("/in.txt")), QStringLiteral("dir/sub/in.txt"));
        if (inside == QLatin1String("latin1")) {
            // Looked up by its raw bytes with access(), for the same reason that the file was made
            // with open().
            const QByteArray copied = QFile::encodeName(project) + "/dir copy/sub/caf\xe9.txt";
            QCOMPARE(::access(copied.constData(), F_OK), 0);
        }
    }

    void movingToTheTrash()
    {
        const QString project = makeProject(QStringLiteral("tree-trash"),
                                            {QStringLiteral("junk.txt"), QStringLiteral("old/inner.txt")});
        Fixture f(project);
        // Button 1 is "Cancel": the question is asked, but the file must still be there
        // afterwards.
        f.presenter.buttons = {1};
        f.tree.deleteEntry(QString(project + QStringLiteral("/junk.txt")));
        QCOMPARE(f.lastAlert(), QStringLiteral("Move to Trash?|\"junk.txt\" will be moved to the Trash."));
        QCOMPARE(f.presenter.alerts.last().buttons, (QStringList{QStringLiteral("Move to Trash"), QStringLiteral("Cancel")}));
        QVERIFY(QFileInfo::exists(project + QStringLiteral("/junk.txt")));

        // One answer for each of the two deletions that follow. With the cancelled question before
        // them that makes three alerts, so no error alert was added.
        f.presenter.buttons = {0, 0};
        f.tree.deleteEntry(QString(project + QStringLiteral("/junk.txt")));
        f.tree.deleteEntry(QString(project + QStringLiteral("/old")));
        settle();
        QCOMPARE(f.presenter.alerts.size(), 3);
        QCOMPARE(listed(f.tree), QStringLiteral("[Empty]"));
        // The trash keeps the entries under "files" and a record for each under "info", named
        // after the entry with ".trashinfo" added. A folder arrives whole, with its contents.
        QCOMPARE(readAll(m_trash + QStringLiteral("/files/junk.txt")), QStringLiteral("junk.txt"));
        QCOMPARE(readAll(m_trash + QStringLiteral("/files/old/inner.txt")), QStringLiteral("old/inner.txt"));
        QVERIFY(QFileInfo::exists(m_trash + QStringLiteral("/info/junk.txt.trashinfo")));
    }

    // A project folder deleted and made again (a fresh clone into the same place): the
    // tree follows the new folder on its own, not only after a click.
    void projectFolderMadeAgainIsFollowed()
    {
        const QString project =
            makeProject(QStringLiteral("tree-root-again"), {QStringLiteral("a.txt"), QStringLiteral("sub/b.txt")});
        Fixture f(project);
        QCOMPARE(listed(f.tree), QStringLiteral("0:sub/ 0:a.txt"));
        // From here on the test calls no refresh: each change of the rows must come from the tree
        // noticing the disk by itself, hence the waits of up to 10 seconds. A project folder that
        // is gone reads "[Empty]".
        QVERIFY(QDir(project).removeRecursively());
        QTRY_COMPARE_WITH_TIMEOUT(listed(f.tree), QStringLiteral("[Empty]"), 10000);
        QVERIFY(QDir().mkpath(project + QStringLiteral("/fresh")));
        QTRY_COMPARE_WITH_TIMEOUT(listed(f.tree), QStringLiteral("0:fresh/"), 10000);
        // A further change, made after the new folder was listed, shows that the tree goes on
        // following the new folder and did not just catch the moment it came back.
        QFile later(project + QStringLiteral("/later.txt"));
        QVERIFY(later.open(QIODevice::WriteOnly));
        later.close();
        QTRY_COMPARE_WITH_TIMEOUT(listed(f.tree), QStringLiteral("0:fresh/ 0:later.txt"), 10000);
    }

    void aChangeOnDiskArrivesThroughTheWatcher()
    {
        const QString project = makeProject(QStringLiteral("tree-watch"), {QStringLiteral("deep/er/file.txt")});
        Fixture f(project);
        QVERIFY(f.tree.fileWatcher());
        QCOMPARE(f.tree.fileWatcher()->path(), project);
        QFile arrived(project + QStringLiteral("/arrived.txt"));
        QVERIFY(arrived.open(QIODevice::WriteOnly));
        arrived.close();
        QTRY_COMPARE_WITH_TIMEOUT(listed(f.tree), QStringLiteral("0:deep/ 0:arrived.txt"), 10000);
        // Another project replaces the watcher; none without a project.
        f.manager.setProjectDir(std::nullopt);
        // Setting the project does not redraw the tree by itself; the refresh is what drops the
        // watcher.
        f.refresh();
        QVERIFY(!f.tree.fileWatcher());
    }

    void filters()
    {
        const QString project = makeProject(QStringLiteral("tree-filter"),
                                            {QStringLiteral(".env"), QStringLiteral("node_modules/"), QStringLiteral("a.txt")});
        Fixture f(project);
        QCOMPARE(listed(f.tree), QStringLiteral("0:a.txt"));
        // Made without a parent, so the test owns the menu and the unique_ptr deletes it.
        std::unique_ptr<QMenu> menu(f.tree.makeFilterMenu(nullptr));
        QCOMPARE(titles(menu.get()),
                 (QStringList{QStringLiteral("Hide hidden files"), QStringLiteral("Hide libraries (node_modules…)")}));
        QVERIFY(menu->actions().at(0)->isChecked() && menu->actions().at(1)->isChecked());

        // A text under the key reads as true, and its toggle stores false.
        UserDefaults::standard().setValue(QRVNFileTreeView::hideHiddenKey, QStringLiteral("no"));
        QVERIFY(QRVNFileTreeView::hideHiddenFiles());
        // The toggle stores the opposite of what was read: "no" counted as true, so a real false
        // replaces the text.
        f.tree.toggleHideHidden();
        settle();
        QCOMPARE(UserDefaults::standard().value(QRVNFileTreeView::hideHiddenKey), QJsonValue(false));
        QCOMPARE(listed(f.tree), QStringLiteral("0:.env 0:a.txt"));
        f.tree.toggleHideLibraries();
        settle();
        // Folders are listed before files, and among the files ".env" comes before "a.txt".
        QCOMPARE(listed(f.tree), QStringLiteral("0:node_modules/ 0:.env 0:a.txt"));
        // The check marks are read from a menu made after the two toggles; the earlier menu is
        // deleted by the reset.
        menu.reset(f.tree.makeFilterMenu(nullptr));
        QVERIFY(!menu->actions().at(0)->isChecked() && !menu->actions().at(1)->isChecked());
    }

    void menus()
    {
        const QString project = makeProject(QStringLiteral("tree-menus"), {QStringLiteral("dir/"), QStringLiteral("f.txt")});
        Fixture f(project);
        // Has to be in place before "Show in File Manager" is triggered, so that the path is
        // recorded here.
        RevealRecorder opener;
        std::unique_ptr<QMenu> folder(f.tree.makeFileMenu(project + QStringLiteral("/dir"), true, nullptr));
        QCOMPARE(titles(folder.get()),
                 (QStringList{"New File Here…", "New Folder Here…", "-", "Rename…", "Duplicate", "Copy Path",
                              "Show in File Manager", "-", "Delete"}));
        std::unique_ptr<QMenu> file(f.tree.makeFileMenu(project + QStringLiteral("/f.txt"), false, nullptr));
        QCOMPARE(titles(file.get()),
                 (QStringList{"Rename…", "Duplicate", "Copy Path", "Show in File Manager", "-", "Delete"}));
        // Picks the two harmless entries by their text; triggering all of them would also rename,
        // duplicate and delete.
        for (QAction *action : file->actions()) {
            if (action->text() == QLatin1String("Copy Path") || action->text() == QLatin1String("Show in File Manager"))
                action->trigger();
        }
        settle();
        QCOMPARE(QGuiApplication::clipboard()->text(), project + QStringLiteral("/f.txt"));
        QCOMPARE(opener.revealed, QStringList{project + QStringLiteral("/f.txt")});
        std::unique_ptr<QMenu> root(f.tree.makeFilesRootMenu(nullptr));
        QCOMPARE(titles(root.get()), (QStringList{"New File…", "New Folder…"}));

        // "New Folder Here…" works in that folder and opens it.
        f.presenter.fieldTexts = {QStringLiteral("sub")};
        // Position 1 is "New Folder Here…", as the titles compared above show. The name must be
        // scripted before, because the prompt is answered during the trigger.
        folder->actions().at(1)->trigger();
        settle();
        QVERIFY(QFileInfo(project + QStringLiteral("/dir/sub")).isDir());
        QCOMPARE(listed(f.tree), QStringLiteral("0:dir/+ 1:sub/ 0:f.txt"));
    }

    // A host-mode window lists the host's folders (each once, then from the mirror's
    // cache), offers only the host path, and keeps its rows while the host cannot answer.
    void hostProjectRows()
    {
        Fixture f(std::nullopt);
        ScriptedHostClient client;
        // The client is connected from the start, so what holds back the first listing below is
        // the missing host path and not the connection.
        client.setState(HostClient::State::connected);
        HostProjectLink link;
        link.setClient(&client);
        link.setRemote(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
        link.setHostName(QStringLiteral("box"));
        link.setManager(&f.manager);
        f.manager.setHostLink(&link);
        f.refresh();
        QCOMPARE(listed(f.tree), QStringLiteral("[Waiting for the host…]"));
        // Without a host path there is nothing to ask for, so the refresh must not send anything.
        QVERIFY(client.sent.isEmpty());

        link.setHostPath(QStringLiteral("/srv/app"));
        const auto entry = [](const QString &name, bool dir) {
            return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("type"), dir ? "dir" : "file"}};
        };
        const HostClient::Reply watched = ScriptedHostClient::ok({});
        client.replies.push_back(watched); // the watch goes out before the listing
        // The answer also holds "../up", a name that leads out of the listed folder. The rows must
        // leave it out and still show its neighbours.
        client.replies.push_back(ScriptedHostClient::ok(
            {{QStringLiteral("path"), QString()},
             {QStringLiteral("entries"), QJsonArray{entry(QStringLiteral("src"), true), entry(QStringLiteral("../up"), false),
                                                    entry(QStringLiteral("a.txt"), false)}}}));
        f.refresh();
        QCOMPARE(listed(f.tree), QStringLiteral("0:src/ 0:a.txt"));
        QCOMPARE(f.tree.pathLabel()->text(), QStringLiteral("\U0001F310 box:/srv/app"));
        // Folders are asked for relative to the project: the empty string is the root, and "src"
        // follows below for the subfolder.
        QCOMPARE(client.sent.last().params.value(QStringLiteral("path")).toString(), QString());

        // Opening a folder costs two requests, a watch and a listing, so two replies are queued
        // before the click.
        client.replies.push_back(watched);
        client.replies.push_back(ScriptedHostClient::ok({{QStringLiteral("entries"), QJsonArray{entry(QStringLiteral("x.h"), false)}}}));
        f.click(QStringLiteral("src"));
        QTRY_COMPARE(listed(f.tree), QStringLiteral("0:src/+ 1:x.h 0:a.txt"));
        QCOMPARE(client.methods(), (QStringList{"fs.watch", "fs.list", "fs.watch", "fs.list"}));
        QCOMPARE(client.sent.last().params.value(QStringLiteral("path")).toString(), QStringLiteral("src"));
        f.refresh();
        // Still the four requests counted above: the refresh drew both folders from the cache and
        // sent nothing.
        QCOMPARE(client.sent.size(), 4);
        // A row carries the path on the host, "/srv/app" joined with "src/x.h". It names nothing
        // on this machine, which is why the menu offers no local operation.
        QCOMPARE(rowNamed(f.tree, QStringLiteral("x.h"))->filePath, std::optional<QString>(QStringLiteral("/srv/app/src/x.h")));

        std::unique_ptr<QMenu> menu(f.tree.makeFileMenu(QStringLiteral("/srv/app/src"), true, nullptr));
        QCOMPARE(titles(menu.get()), QStringList{QStringLiteral("Copy Path on Host")});
        menu->actions().first()->trigger();
        settle();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("/srv/app/src"));

        // The root changed on the host and its listing is lost on the way: the rows stay.
        const QJsonObject rootChanged{{QStringLiteral("event"), QStringLiteral("fs.changed")},
                                      {QStringLiteral("project"), QStringLiteral("/srv/app")},
                                      {QStringLiteral("dirs"), QJsonArray{QString()}}};
        client.replies.push_back(ScriptedHostClient::failed(HostClient::RequestError::Kind::timedOut));
        link.receiveEvent(rootChanged);
        settle();
        // The last request before was for "src", so the empty path proves that the root was asked
        // for again before its reply was lost.
        QCOMPARE(client.sent.last().params.value(QStringLiteral("path")).toString(), QString());
        QCOMPARE(listed(f.tree), QStringLiteral("0:src/+ 1:x.h 0:a.txt"));
        // The second case: offline, with no reply queued. The rows from before must still stand.
        client.setState(HostClient::State::offline);
        link.receiveEvent(rootChanged);
        settle();
        QCOMPARE(listed(f.tree), QStringLiteral("0:src/+ 1:x.h 0:a.txt"));
        // `link` is destroyed before `f`, so the manager must drop the pointer first.
        f.manager.setHostLink(nullptr);
    }

    // Session notifications of another window leave the tree alone; its own redraw it.
    void onlyItsOwnWindowsNotifications()
    {
        const QString project = makeProject(QStringLiteral("tree-notes"), {QStringLiteral("a.txt")});
        Fixture f(project);
        SessionManager other;
        // Changes the project without a redraw. From here the rows tell whether a refresh took
        // place: "a.txt" means none, "b.txt" means one.
        f.manager.setProjectDir(makeProject(QStringLiteral("tree-notes-2"), {QStringLiteral("b.txt")}));
        // The sender is what counts: `other` is not this tree's manager, so the rows stay although
        // the notification is one the tree may get from its own window.
        NotificationCenter::defaultCenter().post(Session::activeSessionDidChange, &other);
        settle();
        QCOMPARE(listed(f.tree), QStringLiteral("0:a.txt"));
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, &f.manager);
        settle();
        QCOMPARE(listed(f.tree), QStringLiteral("0:b.txt"));
    }
};

// Checks the layout of the right column in real pixels: the tree's pane above, a separator line,
// and the player at the bottom.
class RightColumnTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The tree's pane keeps its insets at every width and gives up what the player takes.
    void paneInsetsAndThePlayersHeight_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("playerHeight");
        QTest::newRow("300, player collapsed") << 300 << 42;
        QTest::newRow("300, player grown") << 300 << 220;
        QTest::newRow("narrow, player grown") << 180 << 120;
    }
    void paneInsetsAndThePlayersHeight()
    {
        QFETCH(int, width);
        QFETCH(int, playerHeight);
        QRVNRightColumn column;
        // Checked before anything is resized or shown: the player is collapsed from the start.
        QCOMPARE(column.player()->height(), QRVNYouTubePlayer::collapsedHeight);
        column.resize(width, 700);
        column.show();
        // A row whose height equals the collapsed one leaves the player untouched, so the layout
        // is also checked with the height the player set for itself.
        if (playerHeight != QRVNYouTubePlayer::collapsedHeight)
            column.player()->setFixedHeight(playerHeight);
        QTRY_COMPARE(column.player()->height(), playerHeight);
        QCoreApplication::processEvents();
        // Positions are relative to the parent, here the pane, so they can be read directly as
        // insets.
        const QRect tree = column.fileTree()->geometry();
        const QWidget *pane = column.fileTree()->parentWidget();
        QCOMPARE(tree.top(), 36);
        QCOMPARE(tree.left(), 12);
        // QRect::right() is the last pixel inside, left + width - 1. In a pane 300 wide the tree
        // runs from 12 to 287, and 300 - 287 - 1 = 12.
        QCOMPARE(pane->width() - tree.right() - 1, 12);
        QCOMPARE(pane->height() - tree.bottom() - 1, 8);
        // Pane, 1-pixel separator, player: stacked without gaps down to the bottom.
        const QRect player = column.player()->geometry();
        QCOMPARE(player.bottom(), column.height() - 1);
        // One step from the pane's last pixel to the separator and one more to the player. With a
        // player of 220 the pane is 479 high and ends at 478, the separator is at 479, and the
        // player runs from 480 to 699.
        QCOMPARE(player.top(), pane->geometry().bottom() + 2);
        QCOMPARE(pane->height(), 700 - 1 - playerHeight);
        QCOMPARE(player.width(), width);
    }
};

QRVN_TEST(FileTreeViewTest)
QRVN_TEST(RightColumnTest)
} // namespace TestFile_FileTreeViewTest

#include "FileTreeViewTest.moc"
