/*
 * Checks the completion menu in three layers: the detector that turns a text and cursor into a
 * trigger, the controller that opens, filters, moves the highlight and accepts, and the view that
 * lays out the rows. Detector and controller cases need no widget and mostly compare short texts
 * made by the describe helpers; the view cases put a menu into a shown host widget and measure it.
 * A slot ending in _data fills the table for the slot of the same name without that ending.
 */
#include "Chat/ChatCompletionController.h"
#include "Chat/ChatCompletionSources.h"
#include "ChatCompletionMenuView.h"
#include "CompletionItems.h"
#include "TestRegistry.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

namespace TestFile_ChatCompletionControllerTest {
namespace {

using CompletionItems::files;
using CompletionItems::titles;

using Kind = ChatCompletionTrigger::Kind;
using Transition = ChatCompletionController::OpenTransition;

// Gives kind, query and range as start+length, where the length counts the leading sign as well:
// "/mod" with the cursor at 4 becomes "command 'mod' 0+4".
QString describe(const std::optional<ChatCompletionTrigger> &trigger)
{
    if (!trigger)
        return QStringLiteral("none");
    return QStringLiteral("%1 '%2' %3+%4")
        .arg(trigger->kind == Kind::command ? QStringLiteral("command") : QStringLiteral("file"), trigger->query)
        .arg(trigger->location)
        .arg(trigger->length);
}

// Only an opened transition names its kind; the other two read the same for commands and files.
QString describe(const Transition &transition)
{
    switch (transition.type) {
    case Transition::Type::opened:
        return transition.kind == Kind::command ? QStringLiteral("opened command") : QStringLiteral("opened file");
    case Transition::Type::refiltered:
        return QStringLiteral("refiltered");
    case Transition::Type::closed:
        return QStringLiteral("closed");
    }
    // Reached just for a value outside the enumeration; the empty text matches no expected step.
    return {};
}

// A text with "|" where the cursor stands.
Transition type(ChatCompletionController &controller, const QString &marked)
{
    // The text before the bar stays as it is, so the bar's index is also the cursor in the cleaned
    // text: "look at @sr| now" gives "look at @sr now" with the cursor at 11. The bar must be
    // there, as a missing one would give -1.
    const int cursor = int(marked.indexOf(QLatin1Char('|')));
    return controller.textDidChange(QString(marked).remove(cursor, 1), cursor);
}

// Exactly one row is highlighted when selected lies within the count; a count of 0 gives an empty
// list whatever the selection.
QList<ChatCompletionController::Row> rowsWithSelection(int count, int selected)
{
    QList<ChatCompletionController::Row> rows;
    for (int i = 0; i < count; ++i)
        rows.append({ChatCompletionItem{ChatCompletionItem::Kind::file, QStringLiteral("file%1.txt").arg(i), QString(),
                                        QString()},
                     i == selected});
    return rows;
}

} // namespace

class ChatCompletionControllerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A slash counts only as the very first character, an at sign at the start or after a blank,
    // and in both cases no blank may stand between the sign and the cursor.
    void triggers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("expected");
        // One character on screen but two UTF-16 units, and positions count units: "@", this and
        // "x" put the cursor at 4.
        const QString grin = QStringLiteral("\U0001F600");
        QTest::newRow("slash alone") << "/" << 1 << "command '' 0+1";
        QTest::newRow("command query") << "/mod" << 4 << "command 'mod' 0+4";
        // The range ends at the cursor, not at the end of the word, so "del" is neither in the
        // query nor in the range.
        QTest::newRow("cursor inside the command's name") << "/model" << 3 << "command 'mo' 0+3";
        QTest::newRow("a blank after the name closes") << "/model " << 7 << "none";
        QTest::newRow("a tab inside the name closes") << "/a\tb" << 4 << "none";
        QTest::newRow("slash not first") << " /mo" << 4 << "none";
        QTest::newRow("slash after a letter") << "a/b" << 3 << "none";
        QTest::newRow("cursor before the slash") << "/x" << 0 << "none";
        QTest::newRow("empty text") << "" << 0 << "none";
        QTest::newRow("at at the start") << "@" << 1 << "file '' 0+1";
        QTest::newRow("at after a blank") << "see @sr" << 7 << "file 'sr' 4+3";
        QTest::newRow("at after a line break") << "a\n@x" << 4 << "file 'x' 2+2";
        QTest::newRow("at after a no-break space") << "a\u00A0@x" << 4 << "file 'x' 2+2";
        QTest::newRow("at after a letter (an address)") << "me@host" << 7 << "none";
        QTest::newRow("at right after a letter") << "a@" << 2 << "none";
        // The at nearest the cursor follows a letter, and the search must not fall back to the
        // first one with "a@b" as its query.
        QTest::newRow("an at inside a word") << "@a@b" << 4 << "none";
        QTest::newRow("a blank between at and cursor") << "@ab cd" << 6 << "none";
        QTest::newRow("text after the cursor stays out") << "@ab cd" << 3 << "file 'ab' 0+3";
        QTest::newRow("cursor before the at") << "x @ab" << 2 << "none";
        // The blank has ended the command itself, but a mention further on still counts, with its
        // range starting at the at sign: 5, not 0.
        QTest::newRow("a mention among a command's arguments") << "/run @fi" << 8 << "file 'fi' 5+3";
        QTest::newRow("surrogate pair inside the query") << "@" + grin + "x" << 4 << "file '" + grin + "x' 0+4";
        // The query then holds the first half of the pair alone; the detector reports it as it
        // stands instead of moving the cursor.
        QTest::newRow("cursor between the halves of a pair") << "@" + grin << 2 << "file '" + grin.left(1) + "' 0+2";
        QTest::newRow("surrogate before the at") << grin + "@x" << 4 << "none";
        // A cursor beyond the text is taken as its end, so 99 acts as 3 here, while a negative one
        // gives no trigger.
        QTest::newRow("cursor past the end: file") << "@ab" << 99 << "file 'ab' 0+3";
        QTest::newRow("cursor past the end: command") << "/mo" << 10 << "command 'mo' 0+3";
        QTest::newRow("negative cursor") << "@ab" << -4 << "none";
    }
    void triggers()
    {
        QFETCH(QString, text);
        QFETCH(int, cursor);
        QFETCH(QString, expected);
        QCOMPARE(describe(ChatCompletionTriggerDetector::trigger(text, cursor)), expected);
    }

    // The steps of a row go through one controller, so each expected word depends on the state the
    // step before it left behind.
    void transitions_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("typing a command opens once, then refilters")
            << QStringList{"/|", "/m|", "/mo|"} << QStringList{"opened command", "refiltered", "refiltered"};
        QTest::newRow("a blank closes") << QStringList{"/mo|", "/mo |"} << QStringList{"opened command", "closed"};
        // A text without a trigger reports "closed" even when no menu was open before it.
        QTest::newRow("closed stays closed") << QStringList{"hi|", "hi |"} << QStringList{"closed", "closed"};
        // Going from one kind to the other in a single step is an opening of its own, with no
        // "closed" in between.
        QTest::newRow("a mention in a command's arguments opens the file menu")
            << QStringList{"/run|", "/run @|"} << QStringList{"opened command", "opened file"};
        QTest::newRow("deleting the slash closes, typing it opens again")
            << QStringList{"/|", "|", "/|"} << QStringList{"opened command", "closed", "opened command"};
        QTest::newRow("a second mention opens again")
            << QStringList{"@a|", "@a |", "@a @|"} << QStringList{"opened file", "closed", "opened file"};
        // The text is the same in both steps; moving the cursor is enough to close.
        QTest::newRow("moving the cursor out of the mention closes")
            << QStringList{"x @ab|", "x| @ab"} << QStringList{"opened file", "closed"};
    }
    void transitions()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expected);
        ChatCompletionController controller;
        QStringList seen;
        for (const QString &step : steps)
            seen << describe(type(controller, step));
        QCOMPARE(seen, expected);
        // The last step decides whether a trigger remains. Once closed, the controller must also
        // hold no filtered items and have its highlight back at 0.
        QCOMPARE(controller.trigger().has_value(), expected.last() != QLatin1String("closed"));
        if (!controller.trigger()) {
            QVERIFY(controller.filteredItems().isEmpty());
            QCOMPARE(controller.selectedIndex(), 0);
        }
    }

    // "/" alone offers the whole list in its order, the first highlighted; Up and Down
    // stop at the ends; acceptance replaces the trigger's range and closes.
    void selectionAndAcceptance()
    {
        ChatCompletionController controller;
        // Paths that do not exist keep the list independent of what is on the machine running the
        // test.
        QList<ChatCompletionItem> slash = ChatCompletionSources::slashCommands({"/nonexistent", "/nonexistent", {}});
        controller.setSlashItems(slash);
        QCOMPARE(type(controller, QStringLiteral("/|")), Transition::opened(Kind::command));
        QCOMPARE(controller.filteredItems(), slash);
        QCOMPARE(controller.rows().first(), (ChatCompletionController::Row{slash.first(), true}));
        controller.moveSelection(-1);
        QCOMPARE(controller.selectedIndex(), 0);
        // Ten steps reach the end only while the list has at most eleven entries; a longer one
        // needs a higher count here.
        for (int i = 0; i < 10; ++i)
            controller.moveSelection(1);
        QCOMPARE(controller.selectedIndex(), int(slash.size()) - 1);
        int selectedRows = 0;
        for (const ChatCompletionController::Row &row : controller.rows())
            selectedRows += row.isSelected ? 1 : 0;
        QCOMPARE(selectedRows, 1);
        // The highlight stands on the last entry, so this expects "/usage" to close the list. The
        // range is the lone slash, one character at 0, and the inserted text brings its own
        // trailing blank.
        QCOMPARE(controller.accept(), (ChatCompletionController::Replacement{0, 1, QStringLiteral("/usage ")}));
        QVERIFY(!controller.trigger());
        QVERIFY(controller.filteredItems().isEmpty());
        QCOMPARE(controller.selectedIndex(), 0);

        controller.setFileItems(files({"docs/src.md", "src/main.c", "src/util.c"}));
        QCOMPARE(type(controller, QStringLiteral("look at @sr| now")), Transition::opened(Kind::file));
        // "docs/src.md" was given first but comes last: the paths that begin with the query go
        // ahead of one that has it further in.
        QCOMPARE(titles(controller.filteredItems()), (QStringList{"src/main.c", "src/util.c", "docs/src.md"}));
        controller.moveSelection(1);
        // One step down from the first match is "src/util.c". The range covers "@sr", three
        // characters from 8, and leaves the " now" after the cursor alone.
        QCOMPARE(controller.accept(), (ChatCompletionController::Replacement{8, 3, QStringLiteral("@src/util.c ")}));
        // Nothing to accept: only closes.
        QCOMPARE(type(controller, QStringLiteral("@zzz|")), Transition::opened(Kind::file));
        // With no rows to move through, the highlight has to stay at 0 and not run past an empty
        // list.
        controller.moveSelection(1);
        QCOMPARE(controller.selectedIndex(), 0);
        // The first call returns nothing yet still ends the trigger; the second finds no trigger
        // at all and returns nothing as well.
        QCOMPARE(controller.accept(), std::nullopt);
        QVERIFY(!controller.trigger());
        QCOMPARE(controller.accept(), std::nullopt);
    }

    // A list that arrives while its menu is open replaces the rows, highlight on the
    // first; a list of the other kind waits for its menu; at most 50 items are offered.
    void listsArrivingWhileOpen()
    {
        ChatCompletionController controller;
        // The menu counts as open before any file list has arrived; it just has no rows yet.
        QCOMPARE(type(controller, QStringLiteral("@|")), Transition::opened(Kind::file));
        QVERIFY(controller.rows().isEmpty());
        controller.setFileItems(files({"a.txt", "b.txt", "c.txt"}));
        // Moves off the first row so that the checks below can tell a highlight that was kept from
        // one that was reset.
        controller.moveSelection(2);
        QCOMPARE(controller.selectedIndex(), 2);
        controller.setSlashItems(BuiltinCommandSource::items());
        QCOMPARE(titles(controller.filteredItems()), (QStringList{"a.txt", "b.txt", "c.txt"}));
        QCOMPARE(controller.selectedIndex(), 2);
        QStringList many;
        // Two-digit names, f00 to f59: sixty items against the limit of fifty, so the last one
        // offered is f49.
        for (int i = 0; i < 60; ++i)
            many << QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
        controller.setFileItems(files(many));
        QCOMPARE(controller.selectedIndex(), 0);
        QCOMPARE(controller.filteredItems().size(), ChatCompletionController::kMaxItems);
        QCOMPARE(controller.filteredItems().last().title, QStringLiteral("f49"));
        // Closing keeps the lists: the next menu of that kind shows them at once.
        QCOMPARE(type(controller, QStringLiteral("@ |")), Transition::closed());
        QCOMPARE(type(controller, QStringLiteral("@ @f5|")), Transition::opened(Kind::file));
        // The query matches f50 to f59, which lay beyond the fifty offered before. The limit
        // therefore cuts the matches, not the stored list.
        QCOMPARE(controller.filteredItems().size(), 10);
    }

    // The heights follow 22 for each row plus 8 in all: 1 row gives 30, 3 give 74, 8 give 184.
    // From the ninth row on the height stays at 184 and the list scrolls.
    void menuHeights_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("height");
        QTest::newRow("no rows: hidden") << 0 << 0;
        QTest::newRow("one row") << 1 << 30;
        QTest::newRow("three rows") << 3 << 74;
        QTest::newRow("eight rows") << 8 << 184;
        QTest::newRow("twelve rows scroll") << 12 << 184;
        QTest::newRow("fifty rows scroll") << 50 << 184;
    }
    void menuHeights()
    {
        QFETCH(int, rows);
        QFETCH(int, height);
        QWidget host;
        host.resize(420, 300);
        auto *menu = new ChatCompletionMenuView(&host);
        menu->setGeometry(10, 10, 400, 0);
        // A child is visible only while its parent is, so the host has to be shown before
        // isVisible can say anything about the menu.
        host.show();
        menu->update(rowsWithSelection(rows, 0));
        QCOMPARE(menu->height(), height);
        QCOMPARE(menu->isVisible(), rows > 0);
        QCOMPARE(menu->rowViews().size(), rows);
        QCOMPARE(menu->shownRows(), rowsWithSelection(rows, 0));
        // Rows fill the viewport's width, so a scroll bar narrows them too, and they let mouse
        // events pass through to the widget beneath.
        for (QWidget *row : menu->rowViews()) {
            QCOMPARE(row->height(), ChatCompletionMenuView::kRowHeight);
            QCOMPARE(row->width(), menu->scrollView()->viewport()->width());
            QVERIFY(row->testAttribute(Qt::WA_TransparentForMouseEvents));
        }
        QCOMPARE(menu->scrollView()->verticalScrollBar()->maximum() > 0, rows > 8);
        // An empty update has to undo a filled one, hiding the menu and taking its height back to
        // 0.
        menu->update({});
        QVERIFY(!menu->isVisible());
        QCOMPARE(menu->height(), 0);
    }

    // A long description is cut before the name is.
    void longSubtitleIsCutFirst()
    {
        QWidget host;
        host.resize(320, 200);
        auto *menu = new ChatCompletionMenuView(&host);
        menu->setGeometry(10, 10, 300, 0);
        host.show();
        // The 400 characters of description cannot fit into a menu 300 wide, so something has to
        // give way.
        const ChatCompletionItem item{ChatCompletionItem::Kind::userCommand, QStringLiteral("/a-rather-long-command"),
                                      QStringLiteral("word ").repeated(80), QStringLiteral("/a-rather-long-command ")};
        menu->update({{item, true}});
        QWidget *row = menu->rowViews().first();
        auto *title = row->findChild<QLabel *>(QStringLiteral("completionTitle"));
        auto *subtitle = row->findChild<QLabel *>(QStringLiteral("completionSubtitle"));
        QVERIFY(title && subtitle);
        QCOMPARE(title->x(), 8);
        // The name keeps at least the width it asks for, so what is missing comes off the
        // description.
        QVERIFY(title->width() >= title->sizeHint().width());
        // QRect's right() is the last pixel inside, hence the + 1 to reach the edge; 8 more is the
        // gap between the labels, and the same 8 is kept free at the row's right end.
        QCOMPARE(subtitle->x(), title->geometry().right() + 1 + 8);
        QVERIFY(subtitle->geometry().right() + 1 <= row->width() - 8);
        QVERIFY(subtitle->width() > 0);
    }

    // A row shows the head of a name or description that is very long (a command file's
    // description on one line of a megabyte), cut with "…", and the item keeps it whole:
    // laying out the whole of it held the window about a second a row at every keystroke.
    void longTextsShowTheirHead_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("shownTitle");
        QTest::addColumn<QString>("shownSubtitle");
        // Eight characters and then 1,048,576 more; the row is to show the first 1000 of them and
        // the "…".
        const QString mega = QStringLiteral("Deploys ") + QString(1 << 20, QLatin1Char('w'));
        QTest::newRow("a megabyte of description")
            << "/deploy" << mega << "/deploy" << mega.left(1000) + QChar(0x2026);
        // 4003 characters of path: the name is cut by the same rule as the description, and an
        // empty description stays empty.
        const QString deep = QStringLiteral("a/").repeated(2000) + QStringLiteral("f.c");
        QTest::newRow("a deep path") << deep << "" << deep.left(1000) + QChar(0x2026) << "";
        // Each emoji takes two units, and the "x" in front shifts them by one, so a cut after 1000
        // units would split a pair. The text stops one unit earlier: "x" and 499 whole emoji, 999
        // units, then the "…".
        const QString emoji = QStringLiteral("\U0001F600").repeated(600);
        QTest::newRow("never half a character")
            << "/smile" << "x" + emoji << "/smile" << "x" + emoji.left(998) + QChar(0x2026);
        // The limit itself still fits: exactly 1000 characters get no "…".
        const QString exact = QString(1000, QLatin1Char('x'));
        QTest::newRow("a thousand characters are shown whole") << "/x" << exact << "/x" << exact;
    }
    void longTextsShowTheirHead()
    {
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, shownTitle);
        QFETCH(QString, shownSubtitle);
        QWidget host;
        host.resize(420, 300);
        auto *menu = new ChatCompletionMenuView(&host);
        menu->setGeometry(10, 10, 400, 0);
        host.show();
        const ChatCompletionItem item{ChatCompletionItem::Kind::userCommand, title, subtitle, title + ' '};
        // The same item once highlighted and once not, since both kinds of row have to cut their
        // texts.
        menu->update({{item, true}, {item, false}});
        // The view must hand back the uncut item; only the labels carry the shortened texts.
        QCOMPARE(menu->shownRows().first().item, item);
        for (QWidget *row : menu->rowViews()) {
            QCOMPARE(row->findChild<QLabel *>(QStringLiteral("completionTitle"))->text(), shownTitle);
            QCOMPARE(row->findChild<QLabel *>(QStringLiteral("completionSubtitle"))->text(), shownSubtitle);
        }
    }

    // The selections of a row are applied to one menu in turn, so each starts from the scroll
    // position the one before it left.
    void selectionInView_data()
    {
        QTest::addColumn<QList<int>>("selections");
        QTest::newRow("first of three") << QList<int>{0};
        QTest::newRow("last of twelve") << QList<int>{11};
        // Eight rows fit at once, so 7 is still in view without scrolling and 8 is the first that
        // needs it.
        QTest::newRow("down past the eighth row") << QList<int>{0, 7, 8, 9};
        QTest::newRow("back up to the first") << QList<int>{11, 3, 0};
    }
    void selectionInView()
    {
        QFETCH(QList<int>, selections);
        QWidget host;
        host.resize(420, 300);
        auto *menu = new ChatCompletionMenuView(&host);
        menu->setGeometry(10, 10, 400, 0);
        host.show();
        // The single selection {0} gets the short list that needs no scrolling; the others reach
        // as far as index 11 and so need twelve rows.
        const int count = selections == QList<int>{0} ? 3 : 12;
        for (int selected : selections) {
            menu->update(rowsWithSelection(count, selected));
            // Looked up again after each update, as a row widget from an earlier one may no longer
            // be in use.
            QWidget *row = menu->rowViews().at(selected);
            QWidget *viewport = menu->scrollView()->viewport();
            // In viewport coordinates a row scrolled off the top has a negative y. The whole
            // rectangle has to lie inside, so a row cut at an edge fails as well.
            const QRect inViewport(row->mapTo(viewport, QPoint(0, 0)), row->size());
            QVERIFY2(viewport->rect().contains(inViewport),
                     qPrintable(QStringLiteral("row %1 at y %2 w %4 outside a viewport %3 high w %5")
                                    .arg(selected)
                                    .arg(inViewport.y())
                                    .arg(viewport->height()).arg(inViewport.width()).arg(viewport->width())));
        }
    }
};

QRVN_TEST(ChatCompletionControllerTest)
} // namespace TestFile_ChatCompletionControllerTest

#include "ChatCompletionControllerTest.moc"
