/*
 * Builds a small window from panel widgets and drives it with a real pointer under X, to check
 * when a clickable row takes and loses its highlight and when a press counts as a click. StandIn
 * makes the window and notes the clicked rows, while the helpers move and press the pointer by
 * running a second program. Events reach the window through the X server some time later, so the
 * tests wait for a colour before they go on. The window is focused first, as a row in an inactive
 * window stays unlit.
 */
#include "ClickableRow.h"
#include "FlippedStack.h"
#include "LineNumberGutter.h"
#include "PixelAvatar.h"
#include "QRVNSyntaxHighlighter.h"
#include "TestRegistry.h"
#include "Theme.h"
#include "WindowText.h"
#include "XHarness.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTextBlock>
#include <QtTest>

namespace TestFile_PanelBlocksXTest {
namespace {
bool xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    // qWaitFor keeps this process's event loop turning while the tool runs, so the widgets under
    // test can answer the pointer meanwhile. A plain blocking wait would freeze them. After 30 s
    // the call counts as failed.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool pointerTo(const QPoint &global)
{
    return xdotool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())});
}

// One copy is 14 lines. It holds a comment over two lines, a number with an exponent and a `//`
// inside a string literal, so the highlighter has more than keywords to tell apart.
const char *const kSource =
    "// Rows of the session list.\n"
    "#include \"Row.h\"\n\n"
    "/* Kept by the panel,\n   rebuilt on every change. */\n"
    "class SessionRow : public QWidget\n{\npublic:\n"
    "    int height() const { return 28 + m_extra * 1.5e2; }\n"
    "    QString title() const { return QStringLiteral(\"crown // main\"); }\n"
    "    enum Kind : int { plain = 0, crown = 1 };\n"
    "private:\n    int m_extra = 4;\n};\n";

// A file tab's text view with its gutter, coloured by the highlighter's runs, beside a
// list of rows with avatars: what the panels will build from these pieces.
struct StandIn : QObject
{
    // The widgets below start without a parent; adding them to the window's layout hands them to
    // it, so the window deletes them.
    QWidget window;
    QPlainTextEdit *text = new QPlainTextEdit;
    LineNumberGutter *gutter = new LineNumberGutter;
    FlippedStack *list = new FlippedStack;
    QList<ClickableRow *> rows;
    QList<ClickableRow *> clicked;

    StandIn()
    {
        window.setWindowTitle(QStringLiteral("panel blocks"));
        WindowText::setBackground(&window, Theme::bg());
        auto *layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        gutter->setFixedWidth(40);
        gutter->setFontSize(11);
        gutter->setTextView(text);
        text->setFrameShape(QFrame::NoFrame);
        text->setLineWrapMode(QPlainTextEdit::NoWrap);
        text->setFont(WindowText::monospaced(13));
        WindowText::setBackground(text, Theme::bg());
        WindowText::setTextColour(text, Theme::text1());
        // The text view asks for this on scrolling as well as on edits, which keeps the numbers
        // level with the lines.
        QObject::connect(text, &QPlainTextEdit::updateRequest, gutter, [this] { gutter->update(); });
        colour(QString::fromUtf8(kSource).repeated(8));
        layout->addWidget(gutter);
        // The stretch gives the text what the others leave: 820 - 40 - 260 - 2 * 8 = 504 px. A
        // wider list therefore takes its room from here.
        layout->addWidget(text, 1);
        list->setFixedWidth(260);
        WindowText::setBackground(list, Theme::surface1());
        for (const QString &name : {QStringLiteral("crown"), QStringLiteral("login flow"), QStringLiteral("docs")}) {
            auto *row = new ClickableRow(this, [this](ClickableRow *sender) { clicked << sender; });
            row->setFixedHeight(40);
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(8, 6, 8, 6);
            auto *avatar = new PixelAvatar(name);
            avatar->setFixedSize(28, 28);
            rowLayout->addWidget(avatar);
            rowLayout->addWidget(WindowText::label(name, WindowText::monospaced(13), Theme::text1()), 1);
            list->addArrangedSubview(row);
            rows << row;
        }
        layout->addWidget(list);
        window.move(40, 40);
        window.resize(820, 420);
    }

    // The editor's part: the whole text, coloured run by run, and a cleared gutter cache.
    void colour(const QString &source)
    {
        text->setPlainText(source);
        QTextCursor cursor(text->document());
        for (const auto &run : QRVNSyntaxHighlighter::highlight(source, QStringLiteral("SessionRow.cpp"), 13).runs) {
            // Run offsets serve directly as document positions: a line break is one character in
            // the source and one block separator in the document. Moving with KeepAnchor selects
            // the run.
            cursor.setPosition(int(run.start));
            cursor.setPosition(int(run.start + run.length), QTextCursor::KeepAnchor);
            QTextCharFormat format;
            format.setForeground(run.colour);
            cursor.setCharFormat(format);
        }
        gutter->clearCachedLineStarts();
        gutter->update();
    }

    QPoint centreOf(const QWidget *widget) const { return widget->mapToGlobal(widget->rect().center()); }
};
}

class PanelBlocksXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("PanelBlocksXTest"); }

    void hoverPressAndRelease()
    {
        QRVN_ONLY_UNDER_X();
        StandIn standIn;
        QVERIFY(XHarness::focus(standIn.window));
        standIn.text->verticalScrollBar()->setValue(20);
        ClickableRow *row = standIn.rows[1];

        QVERIFY(pointerTo(standIn.centreOf(row)));
        QTRY_COMPARE(row->background(), Theme::surface2());
        QVERIFY(XHarness::screenshot(QStringLiteral("panel-blocks-hover")));
        const QList<LineNumberGutter::Label> labels = standIn.gutter->visibleLabels();
        QVERIFY(!labels.isEmpty());
        QCOMPARE(labels.first().number, 21);

        QVERIFY(xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
        QTRY_COMPARE(row->background(), Theme::surface3());
        QVERIFY(XHarness::screenshot(QStringLiteral("panel-blocks-pressed")));
        // Released over the text view, far from the row: the click still counts, and
        // the highlight goes though the pointer never came back.
        QVERIFY(pointerTo(standIn.centreOf(standIn.text)));
        QVERIFY(xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
        QTRY_COMPARE(standIn.clicked, QList<ClickableRow *>{row});
        // No waiting here: the highlight has to be gone by the time the click is seen.
        QCOMPARE(row->background(), QColor(Qt::transparent));
        QVERIFY(XHarness::screenshot(QStringLiteral("panel-blocks-released")));

        // A wider row is hovered in its new part (its left edge moved 140 px leftwards).
        standIn.list->setFixedWidth(400);
        QTRY_COMPARE(row->mapTo(&standIn.window, QPoint(row->width(), 0)).x(), standIn.window.width());
        // The list now starts at 820 - 400 = 420, so this point is at 470, left of the row's
        // former edge at 560.
        QVERIFY(pointerTo(row->mapToGlobal(QPoint(50, row->height() / 2))));
        QTRY_COMPARE(row->background(), Theme::surface2());
    }

    void noHoverWhileAnotherWindowIsActive()
    {
        QRVN_ONLY_UNDER_X();
        StandIn standIn;
        QWidget other;
        other.setWindowTitle(QStringLiteral("other"));
        // Clear of the first window, which ends at 40 + 820 = 860, so the rows stay uncovered.
        other.move(900, 40);
        other.resize(300, 200);
        QVERIFY(XHarness::focus(standIn.window));
        ClickableRow *first = standIn.rows[0];
        ClickableRow *second = standIn.rows[2];

        // Hovered while active; the highlight clears when another window takes over.
        QVERIFY(pointerTo(standIn.centreOf(first)));
        QTRY_COMPARE(first->background(), Theme::surface2());
        QVERIFY(XHarness::focus(other));
        QTRY_COMPARE(first->background(), QColor(Qt::transparent));

        // Entering a row of the window in the background shows nothing.
        QVERIFY(pointerTo(standIn.centreOf(second)));
        // Proves the pointer has arrived; without it the colour check could pass before any event
        // came. The 200 ms then leave time for a late highlight.
        QTRY_VERIFY(second->underMouse());
        QTest::qWait(200);
        QCOMPARE(second->background(), QColor(Qt::transparent));
        QVERIFY(XHarness::screenshot(QStringLiteral("panel-blocks-inactive")));
    }
};

QRVN_TEST(PanelBlocksXTest)
} // namespace TestFile_PanelBlocksXTest

#include "PanelBlocksXTest.moc"
