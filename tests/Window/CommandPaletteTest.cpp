/*
 * Tests the command palette, a shared singleton that lists commands, narrows them by a typed query
 * and runs the selected one. CommandPaletteTest calls the filter directly, then drives the palette
 * by setting its field's text and sending it key events, reading back the selection, the rows and
 * the panel. Since one palette serves all tests, each presents its own commands first, and the
 * cleanup hides the panel. CommandPaletteXTest repeats a short use with keys sent through the X
 * server and takes a screenshot.
 */
#include "QRVNCommandPalette.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QLineEdit>
#include <QWidget>
#include <QtTest>

namespace TestFile_CommandPaletteTest {
namespace {
using Commands = QList<PaletteCommand>;

// The action stays empty; a test that needs one sets it on its own copy of the commands.
PaletteCommand command(const char *title, const char *subtitle, const char *category, const char *icon = "folder")
{
    return {QString::fromUtf8(title), QString::fromUtf8(subtitle), QString::fromUtf8(category),
            QString::fromLatin1(icon), {}};
}

// The order and the wording carry the expected results below: "app" occurs only in the category of
// the second and third entries, and "sess" in all but the second.
const Commands &sample()
{
    static const Commands commands{
        command("New Claude Code Session", "Start a Claude Code session", "Session", "bubble.left.and.bubble.right"),
        command("Open Project…", "Open another folder in a new window", "App", "folder"),
        command("Settings", "Font, theme, sessions, inbox", "App", "gearshape"),
        command("Toggle Sidebar", "Project + worktrees + sessions", "View", "sidebar.left"),
    };
    return commands;
}

QStringList titles(const Commands &commands)
{
    QStringList list;
    for (const PaletteCommand &c : commands)
        list << c.title;
    return list;
}

// Only entries 0 and 1 have "keep" as subtitle, so that query narrows a list of ten to two.
Commands numbered(int count)
{
    Commands commands;
    for (int i = 0; i < count; ++i)
        commands << PaletteCommand{QStringLiteral("Entry %1").arg(i), i < 2 ? QStringLiteral("keep") : QString(),
                                   QStringLiteral("Test"), QStringLiteral("cpu"), {}};
    return commands;
}

// Replaces the whole text at once, so the palette filters once for the full query and not for each
// letter.
void typeQuery(const QString &text)
{
    QRVNCommandPalette::shared().field()->setText(text);
}

void press(Qt::Key key)
{
    QTest::keyClick(QRVNCommandPalette::shared().field(), key);
}
}

class CommandPaletteTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs after each test function, also after a failed one, so no visible panel is carried into
    // the next.
    void cleanup() { QRVNCommandPalette::shared().panel()->hide(); }

    void filter_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("kept");
        const QStringList all = titles(sample());
        QTest::newRow("empty lists everything in order") << "" << all;
        QTest::newRow("spaces and tabs only list everything") << "  \t " << all;
        QTest::newRow("upper case matches like lower case") << "SETTINGS" << QStringList{"Settings"};
        // Trimming gives "toggle side", found in "Toggle Sidebar" across the inner space. With its
        // last space left on, the query would not match.
        QTest::newRow("trimmed, inner space kept") << "  toggle side " << QStringList{"Toggle Sidebar"};
        // The query runs from the title "Open Project…" over one space into the subtitle "Open
        // another folder…", so it matches only if the fields are searched as one joined text.
        QTest::newRow("across fields: end of title, start of subtitle")
            << "project… open" << QStringList{"Open Project…"};
        QTest::newRow("a category word lists its commands") << "app" << QStringList{"Open Project…", "Settings"};
        // "gearshape" is the icon of Settings and occurs in none of its other fields.
        QTest::newRow("the icon name is not searched") << "gearshape" << QStringList{};
        QTest::newRow("no fuzzy matching") << "nw prjct" << QStringList{};
        // The line break stays part of the query, and no command contains one.
        QTest::newRow("a line break is not trimmed") << "settings\n" << QStringList{};
    }
    void filter()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, kept);
        QCOMPARE(titles(QRVNCommandPalette::filtered(sample(), query)), kept);
    }

    // Presenting starts over whatever the last use left.
    void presentStartsFresh()
    {
        QRVNCommandPalette &palette = QRVNCommandPalette::shared();
        palette.present(sample());
        typeQuery(QStringLiteral("app"));
        // "app" leaves two rows, so Down moves the selection from 0 to 1. Now both the query and
        // the selection differ from a fresh start, and the second present has something to reset.
        press(Qt::Key_Down);
        QCOMPARE(palette.selected(), 1);
        palette.present(sample());
        QVERIFY(palette.panel()->isVisible());
        QCOMPARE(palette.field()->text(), QString());
        QCOMPARE(palette.selected(), 0);
        QCOMPARE(titles(palette.filteredCommands()), titles(sample()));
        QCOMPARE(palette.rowViews().size(), sample().size());
        QCOMPARE(palette.rowViews().first()->height(), QRVNCommandPalette::rowHeight);
    }

    void moves_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<QString>("query"); // typed after the keys
        QTest::addColumn<int>("selected");
        // With three entries, Up from 0 goes to 2; three times Down goes 1, 2 and back to 0.
        QTest::newRow("Up on the first wraps to the last") << 3 << QList<int>{Qt::Key_Up} << QString() << 2;
        QTest::newRow("Down on the last wraps to the first")
            << 3 << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down} << QString() << 0;
        // Seven times Down selects index 7. With two entries left the last index is 1, so the
        // selection must drop to 1.
        QTest::newRow("narrowing from 10 to 2 clamps the eighth row to the last")
            << 10 << QList<int>(7, Qt::Key_Down) << QStringLiteral("keep") << 1;
        QTest::newRow("narrowing keeps a selection still in range") << 10 << QList<int>{} << QStringLiteral("keep") << 0;
        // With no rows left, the selection must stay at 0, not turn negative or run past the end.
        QTest::newRow("no match: Up and Down do nothing")
            << 3 << QList<int>{} << QStringLiteral("zzz") << 0;
    }
    void moves()
    {
        QFETCH(int, count);
        QFETCH(QList<int>, keys);
        QFETCH(QString, query);
        QFETCH(int, selected);
        QRVNCommandPalette &palette = QRVNCommandPalette::shared();
        palette.present(numbered(count));
        for (int key : keys)
            press(Qt::Key(key));
        if (!query.isEmpty()) {
            typeQuery(query);
            // Down and Up cancel out if the selection is in range: clamped to 1 of two rows, it
            // wraps to 0 and comes back to 1. A selection left outside the range would show up
            // here, and on an empty list both keys must change nothing.
            press(Qt::Key_Down);
            press(Qt::Key_Up);
        }
        // If nothing matches there are no row views, so the loop below has nothing to check and
        // this comparison carries the case.
        QCOMPARE(palette.selected(), selected);
        // Exactly the selected row carries the highlight.
        for (qsizetype i = 0; i < palette.rowViews().size(); ++i)
            QCOMPARE(palette.rowViews().at(i)->autoFillBackground(), i == selected);
    }

    void returnClosesBeforeTheAction()
    {
        QRVNCommandPalette &palette = QRVNCommandPalette::shared();
        QList<bool> visibleDuringAction;
        QStringList ran;
        Commands commands = sample();
        // The title is captured by value because the loop variable is gone when the action runs;
        // the lists and the palette outlive the key presses and are captured by reference.
        for (PaletteCommand &c : commands)
            c.action = [&, title = c.title] {
                ran << title;
                visibleDuringAction << palette.panel()->isVisible();
            };
        palette.present(commands);
        press(Qt::Key_Down);
        press(Qt::Key_Return);
        QCOMPARE(ran, QStringList{"Open Project…"});
        // The action itself noted the panel's state, so this shows the panel was hidden before the
        // action ran and not merely by the time Return was handled.
        QCOMPARE(visibleDuringAction, QList<bool>{false});
        QVERIFY(!palette.panel()->isVisible());

        // With nothing listed, Return runs nothing and the palette stays; Escape closes.
        palette.present(commands);
        typeQuery(QStringLiteral("nothing like this"));
        press(Qt::Key_Return);
        // The count is still the one from the first run: Return on an empty list added nothing.
        QCOMPARE(ran.size(), 1);
        QVERIFY(palette.panel()->isVisible());
        press(Qt::Key_Escape);
        QVERIFY(!palette.panel()->isVisible());
    }

    void placedBelowTheTopOfTheScreen()
    {
        QRVNCommandPalette &palette = QRVNCommandPalette::shared();
        palette.present(sample());
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QCOMPARE(palette.panel()->geometry().top(), screen.top() + 160);
        QCOMPARE(palette.panel()->size(), QSize(540, 360));
        // Centres are whole pixels, so halving an odd or even width may shift one by a pixel.
        QVERIFY(qAbs(palette.panel()->geometry().center().x() - screen.center().x()) <= 1);
    }

    // A command named after a session with a long name keeps its row inside the panel:
    // the category at the row's end stays in view.
    void longTitleStaysInside()
    {
        QRVNCommandPalette &palette = QRVNCommandPalette::shared();
        // Eighty letters without a space offer no place to break the line, so the title has to
        // give way in some other manner than wrapping at words.
        const QString name = QString(40, QLatin1Char('w')) + QString(40, QLatin1Char('x'));
        palette.present({PaletteCommand{QStringLiteral("Show \u201C") + name + QStringLiteral("\u201D"),
                                        QStringLiteral("Hidden \u2014 Idle"), QStringLiteral("Session"),
                                        QStringLiteral("eye"), {}},
                         command("Settings", "Font, theme, sessions, inbox", "App", "gearshape")});
        QTRY_VERIFY(palette.panel()->isVisible());
        for (QWidget *row : palette.rowViews()) {
            QTRY_VERIFY(row->width() > 0);
            // findChildren lists children in the order they were added, so the category counts as
            // the last label only while the row adds it last.
            const QList<QLabel *> labels = row->findChildren<QLabel *>();
            QVERIFY(!labels.isEmpty());
            const QLabel *category = labels.last();
            // The label's rectangle is moved into the panel's coordinates; contains() then
            // requires all of it to lie inside, not just a corner.
            const QRect inPanel(category->mapTo(palette.panel(), QPoint(0, 0)), category->size());
            QVERIFY2(palette.panel()->rect().contains(inPanel),
                     qPrintable(QStringLiteral("%1 at %2,%3 %4x%5").arg(category->text()).arg(inPanel.x()).arg(inPanel.y())
                                    .arg(inPanel.width()).arg(inPanel.height())));
        }
    }
};

// The query field takes keys typed on a real keyboard, and the palette is pictured.
class CommandPaletteXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("CommandPaletteXTest"); }

    void typedKeysFilter()
    {
        QRVN_ONLY_UNDER_X();
        QRVNCommandPalette &palette = QRVNCommandPalette::shared();
        palette.present(sample());
        // The X server sends typed keys to the focused window, so the panel needs the focus before
        // any typing.
        QVERIFY(XHarness::focus(*palette.panel()));
        QVERIFY(XHarness::type(QStringLiteral("sess")));
        // Keys come back through the X server as events, so the text is polled and not read at
        // once.
        QTRY_COMPARE_WITH_TIMEOUT(palette.field()->text(), QStringLiteral("sess"), 30000);
        // "sess" is found in "Session" for the first entry and in the subtitles of the other two;
        // Open Project drops out.
        QCOMPARE(titles(palette.filteredCommands()),
                 QStringList({"New Claude Code Session", "Settings", "Toggle Sidebar"}));
        QVERIFY(XHarness::key(QStringLiteral("Down")));
        QTRY_COMPARE_WITH_TIMEOUT(palette.selected(), 1, 30000);
        QVERIFY(XHarness::screenshot(QStringLiteral("palette")));
        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTRY_VERIFY_WITH_TIMEOUT(!palette.panel()->isVisible(), 30000);
    }
};

QRVN_TEST(CommandPaletteTest)
QRVN_TEST(CommandPaletteXTest)
} // namespace TestFile_CommandPaletteTest

#include "CommandPaletteTest.moc"
