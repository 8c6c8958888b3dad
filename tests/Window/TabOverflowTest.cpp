#include "FileNameElision.h"
#include "HeadlessTab.h"
#include "PaneTabs.h"
#include "Platform/UserDefaults.h"
#include "QRVNFileEditor.h"
#include "QRVNTab.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "StripView.h"
#include "TabStripFit.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QAction>
#include <QFontMetrics>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

namespace TestFile_TabOverflowTest {
namespace {
const QString kEllipsis(QChar(0x2026));

QString makeFile(const QString &name)
{
    const QString path = TestHome::makeDir(QStringLiteral("overflow-files")) + QLatin1Char('/') + name;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("x\n");
    return path;
}

QStringList itemTexts(const QMenu &menu)
{
    QStringList texts;
    for (const QAction *item : menu.actions())
        texts << item->text();
    return texts;
}

QStringList checkedTexts(const QMenu &menu)
{
    QStringList texts;
    for (const QAction *item : menu.actions()) {
        if (item->isChecked())
            texts << item->text();
    }
    return texts;
}

// A project window shown at a size, with the strip laid out for it.
struct StripWindow
{
    QRVNWindowController controller;

    explicit StripWindow(int width)
    {
        QWidget *window = controller.window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // For 1.5 s after it shows, the window is fitted into the screen (800 × 600 when
        // offscreen); sized after that, it keeps the size asked for.
        QTest::qWait(1600);
        window->resize(width, 600);
        QTRY_COMPARE(window->width(), width);
    }
    SessionManager *manager() { return controller.sessionManager(); }
    QRVNTerminalPane *pane() { return controller.terminalPane(); }
    int visibleWidth() { return pane()->tabScroll()->viewport()->width(); }
    // Widens or narrows the window so that the strip shows `width` pixels of tabs.
    void setVisibleWidth(int width)
    {
        QWidget *window = controller.window();
        // The overflow control takes room from the strip while it shows; once more settles it.
        for (int round = 0; round < 2; ++round) {
            const QSize size(window->width() + width - visibleWidth(), window->height());
            window->resize(size);
            QTRY_COMPARE(window->size(), size);
            QCoreApplication::processEvents();
        }
    }
};
}

class TabOverflowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // Tabs keep their natural widths while they fit; else the ones that may give way are
    // cut to one common width, widest first, never below their floor; what still does not
    // fit scrolls.
    void fitWidths_data()
    {
        QTest::addColumn<QList<int>>("naturals");
        QTest::addColumn<QList<int>>("floors");
        QTest::addColumn<int>("available");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("all fit: natural widths") << QList<int>{120, 300, 200} << QList<int>{120, 140, 140} << 700
                                                 << QList<int>{120, 300, 200};
        QTest::newRow("the widest gives way first") << QList<int>{120, 300, 200} << QList<int>{120, 140, 140} << 570
                                                    << QList<int>{120, 250, 200};
        QTest::newRow("then both to one width") << QList<int>{120, 300, 200} << QList<int>{120, 140, 140} << 440
                                                << QList<int>{120, 160, 160};
        QTest::newRow("never below the floor: the rest scrolls")
            << QList<int>{120, 300, 200} << QList<int>{120, 140, 140} << 300 << QList<int>{120, 140, 140};
        QTest::newRow("a session tab never gives way") << QList<int>{140, 140, 400} << QList<int>{140, 140, 140} << 500
                                                       << QList<int>{140, 140, 220};
        QTest::newRow("a short file name keeps its width") << QList<int>{90, 400} << QList<int>{90, 140} << 300
                                                           << QList<int>{90, 210};
        QTest::newRow("no tabs") << QList<int>{} << QList<int>{} << 300 << QList<int>{};
    }
    void fitWidths()
    {
        QFETCH(QList<int>, naturals);
        QFETCH(QList<int>, floors);
        QFETCH(int, available);
        QFETCH(QList<int>, expected);
        QList<TabStripFit::Tab> tabs;
        for (qsizetype i = 0; i < naturals.size(); ++i)
            tabs << TabStripFit::Tab{naturals.at(i), floors.at(i)};
        QCOMPARE(TabStripFit::widths(tabs, available), expected);
    }

    // A cut name keeps its start, "…", up to three characters before the extension and the
    // extension; once the start would be shorter than five characters those three go, and
    // the extension goes last. The width of each row is what its expected text needs, so
    // the row holds in any font.
    void fileNameCut_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("head");  // what stays before "…"; the whole name when empty
        QTest::addColumn<QString>("tail");  // what stays after it
        QTest::newRow("fits whole") << "QRVNTerminalPaneTabs.cpp" << "" << "";
        QTest::newRow("cut keeps the extension and three before it")
            << "QRVNTerminalPaneTabs.cpp" << "QRVNTermi" << "abs.cpp";
        QTest::newRow("a short start: the three give way first") << "QRVNTerminalPaneTabs.cpp" << "QRVNT" << ".cpp";
        QTest::newRow("narrowest: one character and the extension") << "QRVNTerminalPaneTabs.cpp" << "Q" << ".cpp";
        QTest::newRow("no extension: the end stays") << "Makefile-for-the-whole-tree" << "Makefile-f" << "ree";
        QTest::newRow("a leading dot is no extension") << ".bashrc-on-the-laptop" << ".bashr" << "top";
        QTest::newRow("a long suffix is no extension")
            << "notes.this-suffix-is-too-long" << "notes.th" << "ong";
        QTest::newRow("a double extension: its last part") << "release-build-2026.tar.gz" << "release-bu" << "tar.gz";
        QTest::newRow("an emoji is never split") << "👨‍👩‍👧family-photos-2026.jpeg" << "👨‍👩‍👧" << ".jpeg";
    }
    void fileNameCut()
    {
        QFETCH(QString, name);
        QFETCH(QString, head);
        QFETCH(QString, tail);
        QFont font;
        font.setPointSize(12);
        const QFontMetrics metrics(font);
        const QString expected = head.isEmpty() ? name : head + kEllipsis + tail;
        const int width = head.isEmpty() ? metrics.horizontalAdvance(name)
                                         : metrics.horizontalAdvance(head) + metrics.horizontalAdvance(kEllipsis + tail);
        QCOMPARE(FileNameElision::elided(name, metrics, width), expected);
        // One pixel less cuts the whole name, or takes a character from the start.
        const QString narrower = FileNameElision::elided(name, metrics, width - 1);
        QVERIFY2(narrower != expected && metrics.horizontalAdvance(narrower) <= width, qPrintable(narrower));
    }

    // A file tab shows its whole name while the strip has room; with less room the file
    // tabs narrow and their names are cut keeping the extension (and the dirty mark), but
    // no tab gives way below its floor (180 points for a file tab, a session tab not at
    // all): past that the strip scrolls and offers its menu.
    void fileTitleWidths_data()
    {
        QTest::addColumn<QString>("room"); // plenty, some (between the floors and the whole names), none
        QTest::addColumn<bool>("overflows");
        QTest::newRow("plenty: whole names") << "plenty" << false;
        QTest::newRow("some: cut to fit, nothing scrolls") << "some" << false;
        QTest::newRow("none: cut to the floor, the rest scrolls") << "none" << true;
    }
    void fileTitleWidths()
    {
        QFETCH(QString, room);
        QFETCH(bool, overflows);
        StripWindow w(1900);
        addHeadlessTab(*w.manager(), QStringLiteral("agent"), QStringLiteral("claude"));
        const QStringList names{QStringLiteral("QRVNTerminalPaneOverflowMenu.cpp"),
                                QStringLiteral("SessionTabLabelRenderingTest.cpp"),
                                QStringLiteral("main.rs")};
        for (const QString &name : names)
            w.pane()->openFile(makeFile(name));
        // The first file carries unsaved edits: the mark stays when its name is cut.
        QRVNFileEditor *dirty = w.pane()->fileEditors().value(w.pane()->openFiles().first());
        QTRY_VERIFY(!dirty->isLoading());
        dirty->textView()->setPlainText(QStringLiteral("edited\n"));
        QTRY_VERIFY(dirty->isDirty());
        QList<QRVNTab *> files;
        for (QRVNTab *tab : w.pane()->tabViews()) {
            if (tab->kind() == QRVNTab::Kind::file)
                files << tab;
        }
        QCOMPARE(files.size(), 3);
        int naturals = 0;
        int floors = 0;
        for (const QRVNTab *tab : w.pane()->tabViews()) {
            naturals += tab->naturalWidth();
            floors += tab->floorWidth();
        }
        QVERIFY2(files.at(0)->naturalWidth() > 180 && files.at(1)->naturalWidth() > 180, "long names need more than 180");
        if (room == QLatin1String("plenty"))
            w.setVisibleWidth(naturals + 40);
        else if (room == QLatin1String("some"))
            w.setVisibleWidth((naturals + floors) / 2);
        else
            w.setVisibleWidth(floors - 100);

        QTRY_COMPARE(w.pane()->tabOverflowButton()->isVisible(), overflows);
        for (qsizetype i = 0; i < files.size(); ++i) {
            const QRVNTab *tab = files.at(i);
            const QString whole = names.at(i);
            const QString shown = tab->title()->shownText();
            const QString mark = i == 0 ? QStringLiteral(" \u25CF ") : QStringLiteral(" ");
            QVERIFY2(shown.endsWith(mark), qPrintable(shown));
            if (room == QLatin1String("plenty") || whole == QLatin1String("main.rs")) {
                // A short name is never cut: its tab is narrower than any floor.
                QCOMPARE(shown, QStringLiteral("\U0001F4C4 ") + whole + mark);
                QCOMPARE(tab->width(), tab->naturalWidth());
            } else {
                QVERIFY2(shown.contains(kEllipsis) && shown.endsWith(QStringLiteral(".cpp") + mark) &&
                             shown.startsWith(QStringLiteral("\U0001F4C4 ") + whole.left(1)),
                         qPrintable(shown));
                QVERIFY2(tab->width() < tab->naturalWidth() && tab->width() >= tab->floorWidth(),
                         qPrintable(QString::number(tab->width())));
                if (room == QLatin1String("none"))
                    QCOMPARE(tab->width(), 180);
            }
        }
        QCOMPARE(w.pane()->tabScroll()->horizontalScrollBar()->maximum() > 0, overflows);
    }

    // The menu lists every tab in strip order, session tabs (hidden ones left out) then
    // file tabs, with the shown one checked; it shows only while the tabs do not all fit.
    // Names are shown as typed, "&" and tabs included.
    void overflowMenuContent()
    {
        StripWindow w(1900);
        SessionManager *manager = w.manager();
        Session *first = addHeadlessTab(*manager, QStringLiteral("R&D plan"), QStringLiteral("claude"));
        first->setBranch(QStringLiteral("feature/login"));
        Session *hidden = addHeadlessTab(*manager, QStringLiteral("hidden"), QStringLiteral("shell"));
        manager->dismissSession(hidden->id());
        addHeadlessTab(*manager, QStringLiteral("crown"), QStringLiteral("claude"), SessionRole::orchestrator);
        addHeadlessTab(*manager, QStringLiteral("checks"), QStringLiteral("shell"));
        // A file name may hold a tab, which would start the item's right-hand column.
        const QString notes = makeFile(QStringLiteral("to\tdo & notes.md"));
        w.pane()->openFile(notes);
        w.pane()->switchToSession(manager->sessions().indexOf(first));
        QTRY_VERIFY(!w.pane()->tabOverflowButton()->isVisible());

        for (int i = 0; i < 12; ++i)
            addHeadlessTab(*manager, QStringLiteral("worker %1").arg(i), QStringLiteral("codex"), SessionRole::plain, false);
        w.setVisibleWidth(500);
        QTRY_VERIFY(w.pane()->tabOverflowButton()->isVisible());
        std::unique_ptr<QMenu> menu(w.pane()->makeTabOverflowMenu());
        QStringList expected{QStringLiteral("R&&D plan\tlogin"), QStringLiteral("\U0001F451 Orchestrator\tmain"),
                             QStringLiteral("checks\tmain")};
        for (int i = 0; i < 12; ++i)
            expected << QStringLiteral("worker %1\tmain").arg(i);
        expected << QStringLiteral("\U0001F4C4 to do && notes.md\t") + QFileInfo(notes).dir().dirName();
        QCOMPARE(itemTexts(*menu), expected);
        QCOMPARE(checkedTexts(*menu), QStringList{expected.first()});

        w.pane()->selectFileTab(notes);
        menu.reset(w.pane()->makeTabOverflowMenu());
        QCOMPARE(checkedTexts(*menu), QStringList{expected.last()});

        w.setVisibleWidth(4000);
        QTRY_VERIFY(!w.pane()->tabOverflowButton()->isVisible());
    }

    // Choosing a tab past the edge shows it and scrolls it into view; choosing the shown
    // tab after the strip was scrolled away brings it back; so do the keys that step
    // through tabs, also round the ends.
    void activationScrollsIntoView_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("menu: a session past the edge") << "menu session";
        QTest::newRow("menu: a file past the edge") << "menu file";
        QTest::newRow("menu: the shown tab, scrolled away") << "menu shown";
        QTest::newRow("previous-tab key round the start") << "key previous";
        QTest::newRow("next-tab key to the next") << "key next";
        QTest::newRow("first-tab key on the shown tab, scrolled away") << "key shown";
    }
    void activationScrollsIntoView()
    {
        QFETCH(QString, how);
        StripWindow w(1200);
        SessionManager *manager = w.manager();
        QRVNTerminalPane *pane = w.pane();
        addHeadlessTab(*manager, QStringLiteral("first"), QStringLiteral("claude"));
        for (int i = 0; i < 14; ++i)
            addHeadlessTab(*manager, QStringLiteral("worker %1").arg(i), QStringLiteral("codex"), SessionRole::plain, false);
        pane->openFile(makeFile(QStringLiteral("last-open-file.cpp")));
        pane->switchToSession(0);
        w.setVisibleWidth(520);
        QScrollBar *bar = pane->tabScroll()->horizontalScrollBar();
        QTRY_COMPARE(bar->value(), 0);
        QTRY_VERIFY(pane->tabOverflowButton()->isVisible());

        std::unique_ptr<QMenu> menu(pane->makeTabOverflowMenu());
        QString expectedTitle;
        if (how == QLatin1String("menu session")) {
            menu->actions().at(12)->trigger();
            expectedTitle = QStringLiteral("worker 11 ");
        } else if (how == QLatin1String("menu file")) {
            menu->actions().last()->trigger();
            expectedTitle = QStringLiteral("\U0001F4C4 last-open-file.cpp ");
        } else if (how == QLatin1String("menu shown")) {
            bar->setValue(bar->maximum());
            menu->actions().first()->trigger();
            expectedTitle = QStringLiteral("first ");
        } else if (how == QLatin1String("key previous")) {
            PaneTabs::switchBy(*pane, -1);
            expectedTitle = QStringLiteral("\U0001F4C4 last-open-file.cpp ");
        } else if (how == QLatin1String("key next")) {
            bar->setValue(bar->maximum());
            PaneTabs::switchBy(*pane, 1);
            expectedTitle = QStringLiteral("worker 0 ");
        } else {
            bar->setValue(bar->maximum());
            PaneTabs::switchTo(*pane, 0);
            expectedTitle = QStringLiteral("first ");
        }
        QRVNTab *shown = activeStripTab(*pane);
        QVERIFY(shown);
        QCOMPARE(shown->title()->text(), expectedTitle);
        QTRY_VERIFY2(isWholeInView(*pane, shown), qPrintable(QString::number(bar->value())));
    }
};

QRVN_TEST(TabOverflowTest)
} // namespace TestFile_TabOverflowTest

#include "TabOverflowTest.moc"
