/*
 * Drives a project window's file tree with real pointer input on an X display and checks what the
 * user would see. A throwaway project is written to disk and opened in a window, then one test
 * walks through it in order: open two nested folders, open a file in a tab, hover a row, bring up
 * a row's menu. Each step depends on the state the previous one left. Rows are found by their
 * label and looked up afresh before use, because the tree replaces its row widgets when it scans.
 */
#include "ClickableRow.h"
#include "FlippedStack.h"
#include "Platform/UserDefaults.h"
#include "QRVNFileTreeView.h"
#include "QRVNRightColumn.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Theme.h"
#include "WithoutTmux.h"
#include "XHarness.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QProcess>
#include <QtTest>

namespace TestFile_FileTreeXTest {
namespace {
// Returns the root of a new project tree of empty files. It holds a folder inside a folder, for
// the two clicks in a row, and two entries the test expects the tree to leave out, node_modules
// and .gitignore.
QString makeProject()
{
    const QString dir = TestHome::makeDir(QStringLiteral("x-tree"));
    for (const QString &item :
         {QStringLiteral("src/inner/deep.cpp"), QStringLiteral("src/main.cpp"), QStringLiteral("src/FileTreeScan.h"),
          QStringLiteral("docs/guide.md"), QStringLiteral("node_modules/pkg/index.js"), QStringLiteral(".gitignore"),
          QStringLiteral("README.md"), QStringLiteral("Makefile"), QStringLiteral("a-rather-long-file-name-for-the-column.txt")}) {
        const QString path = dir + QLatin1Char('/') + item;
        // Opening a file does not create its folders, so they are made first: src/inner for
        // src/inner/deep.cpp. mkpath also succeeds when the folder is already there, as src is for
        // src/main.cpp.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
    }
    return dir;
}

// Moves the pointer to a global position without pressing a button. False if xdotool cannot start,
// exits with an error or takes over 30 s.
bool pointerTo(const QPoint &global)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"),
                  {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())});
    return process.waitForFinished(30000) && process.exitCode() == 0;
}

// Matches the whole label text and returns null when no row has it. The tree keeps ownership, so
// the pointer is good only until the rows are next rebuilt.
ClickableRow *rowNamed(const QRVNFileTreeView *tree, const QString &name)
{
    for (QWidget *view : tree->filesStack()->arrangedSubviews()) {
        auto *row = dynamic_cast<ClickableRow *>(view);
        if (row && row->findChild<QLabel *>(QStringLiteral("name"))->text() == name)
            return row;
    }
    return nullptr;
}

// The row named so, once it stands where the layout puts it. The tree makes its rows anew
// on each scan, and a new row sits at the list's top, over the first row, until its layout
// runs: a click at it opened another folder.
ClickableRow *placedRowNamed(const QRVNFileTreeView *tree, const QString &name)
{
    ClickableRow *row = rowNamed(tree, name);
    // A hidden row counts as not found, so a caller that polls keeps waiting.
    if (!row || !row->isVisible())
        return nullptr;
    tree->filesStack()->layout()->activate();
    return row;
}
}

class FileTreeXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("FileTreeXTest"); }

    // A project window's right column on a real display: a click opens a folder, the
    // pointer highlights a row, a right click shows the row's menu, a click on a file
    // opens its tab.
    void clickedOpenAndHovered()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        const QString project = makeProject();
        // Declared before the controller so that it is destroyed after it: the session manager is
        // given its address.
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("x-tree-config")));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setPersistence(&persistence);
        withoutTmux(*manager);
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        controller.openProject(project);
        QVERIFY(XHarness::focus(*window));
        QRVNFileTreeView *tree = controller.rightColumn()->fileTree();
        QTRY_VERIFY_WITH_TIMEOUT(placedRowNamed(tree, QStringLiteral("src")), 30000);
        QCOMPARE(tree->pathLabel()->text(), QRVNFileTreeView::abbreviateHome(project));
        // Means something only after "src" has appeared; an empty, unscanned tree would pass too.
        QVERIFY(!rowNamed(tree, QStringLiteral("node_modules")) && !rowNamed(tree, QStringLiteral(".gitignore")));

        ClickableRow *src = placedRowNamed(tree, QStringLiteral("src"));
        QVERIFY(src);
        QVERIFY(XHarness::click(src->mapToGlobal(src->rect().center())));
        QTRY_VERIFY_WITH_TIMEOUT(placedRowNamed(tree, QStringLiteral("inner")), 30000);
        ClickableRow *inner = placedRowNamed(tree, QStringLiteral("inner"));
        QVERIFY(inner);
        QVERIFY(XHarness::click(inner->mapToGlobal(inner->rect().center())));
        QTRY_VERIFY_WITH_TIMEOUT(placedRowNamed(tree, QStringLiteral("deep.cpp")), 30000);
        ClickableRow *main = placedRowNamed(tree, QStringLiteral("main.cpp"));
        QVERIFY(main);
        QTest::qWait(300);
        QVERIFY(XHarness::click(main->mapToGlobal(QPoint(main->width() / 2, main->height() / 2))));
        // Compares the whole list, so it also shows that the two folder clicks opened no tab.
        QTRY_COMPARE_WITH_TIMEOUT(controller.terminalPane()->openFiles(), QStringList{project + QStringLiteral("/src/main.cpp")}, 30000);
        // A release clears the highlight; the pointer moved onto the next row lights it.
        ClickableRow *header = placedRowNamed(tree, QStringLiteral("FileTreeScan.h"));
        QVERIFY(header);
        QVERIFY(pointerTo(header->mapToGlobal(header->rect().center())));
        // Polled, because the pointer event reaches the window through the event loop after
        // xdotool has ended.
        QTRY_COMPARE(header->background(), Theme::surface2());
        QTest::qWait(300); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("file-tree")));

        ClickableRow *readme = placedRowNamed(tree, QStringLiteral("README.md"));
        QVERIFY(readme);
        QVERIFY(XHarness::rightClick(readme->mapToGlobal(readme->rect().center())));
        QMenu *menu = nullptr;
        // The assignment is repeated on each poll, so the menu is set once the popup is up.
        QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr);
        QStringList titles;
        for (const QAction *action : menu->actions())
            titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
        // Separators became "-", so this checks grouping and order as well as the titles.
        QCOMPARE(titles, (QStringList{"Rename…", "Duplicate", "Copy Path", "Show in File Manager", "-", "Delete"}));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("file-tree-menu")));
        menu->close();
    }
};

QRVN_TEST(FileTreeXTest)
} // namespace TestFile_FileTreeXTest

#include "FileTreeXTest.moc"
