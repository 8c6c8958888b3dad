#include "LineNumberGutter.h"
#include "TestRegistry.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QtTest>

namespace TestFile_LineNumberGutterTest {
namespace {
// A text view with the gutter at its left, as a file tab has them.
struct Editor
{
    QWidget window;
    QPlainTextEdit *text = new QPlainTextEdit;
    LineNumberGutter *gutter = new LineNumberGutter;

    explicit Editor(const QString &content, int gutterWidth = 44)
    {
        auto *layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        gutter->setFixedWidth(gutterWidth);
        layout->addWidget(gutter);
        layout->addWidget(text);
        text->setLineWrapMode(QPlainTextEdit::NoWrap);
        text->setPlainText(content);
        gutter->setTextView(text);
        window.resize(420, 300);
        window.show();
    }
    // The number of the line at the top of the view, from the view itself.
    int trueFirstLine() const { return text->cursorForPosition(QPoint(0, 0)).block().blockNumber() + 1; }
    QList<int> numbers() const
    {
        QList<int> shown;
        for (const LineNumberGutter::Label &label : gutter->visibleLabels())
            shown << label.number;
        return shown;
    }
};

QString lines(int count)
{
    QStringList all;
    for (int i = 1; i <= count; ++i)
        all << QStringLiteral("line %1").arg(i);
    return all.join(QLatin1Char('\n'));
}
}

class LineNumberGutterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lineNumber_data()
    {
        QTest::addColumn<QList<qsizetype>>("starts");
        QTest::addColumn<qsizetype>("index");
        QTest::addColumn<int>("number");
        const QList<qsizetype> three{0, 5, 10};
        QTest::newRow("no starts") << QList<qsizetype>() << qsizetype(40) << 1;
        QTest::newRow("one line") << QList<qsizetype>{0} << qsizetype(40) << 1;
        QTest::newRow("first character") << three << qsizetype(0) << 1;
        QTest::newRow("last of the first line") << three << qsizetype(4) << 1;
        QTest::newRow("start of the second") << three << qsizetype(5) << 2;
        QTest::newRow("start of the last") << three << qsizetype(10) << 3;
        QTest::newRow("past the end") << three << qsizetype(99) << 3;
    }
    void lineNumber()
    {
        QFETCH(QList<qsizetype>, starts);
        QFETCH(qsizetype, index);
        QFETCH(int, number);
        QCOMPARE(LineNumberGutter::lineNumber(index, starts), number);
    }

    void numbersInView_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("shown");
        QTest::newRow("empty text: no numbers") << QString() << QList<int>();
        QTest::newRow("one line without a line feed") << "only" << QList<int>{1};
        QTest::newRow("the line after a final line feed gets no number") << "a\nb\n" << QList<int>{1, 2};
        QTest::newRow("empty lines are numbered") << "\n\nc" << QList<int>{1, 2, 3};
    }
    void numbersInView()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, shown);
        Editor editor(text);
        QVERIFY(QTest::qWaitForWindowExposed(&editor.window));
        QCOMPARE(editor.numbers(), shown);
    }

    // Scrolled to the middle of a long file the numbers start at the line at the top,
    // right-aligned 6 px from the gutter's edge and centred on their rows; a gutter too
    // narrow for five digits lets them run out at its left.
    void longFileScrolledToTheMiddle_data()
    {
        QTest::addColumn<int>("gutterWidth");
        QTest::newRow("wide gutter") << 44;
        QTest::newRow("narrow gutter") << 16;
    }
    void longFileScrolledToTheMiddle()
    {
        QFETCH(int, gutterWidth);
        Editor editor(lines(10000), gutterWidth);
        editor.gutter->setFontSize(11);
        QVERIFY(QTest::qWaitForWindowExposed(&editor.window));
        editor.text->verticalScrollBar()->setValue(5000);
        const int first = editor.trueFirstLine();
        QVERIFY2(first > 4000 && first < 6000, qPrintable(QString::number(first)));
        const QList<LineNumberGutter::Label> labels = editor.gutter->visibleLabels();
        QVERIFY(labels.size() > 5);
        QCOMPARE(labels.first().number, first);
        QTextCursor cursor(editor.text->document());
        for (int i = 0; i < labels.size(); ++i) {
            const LineNumberGutter::Label &label = labels[i];
            QCOMPARE(label.number, first + i);
            QCOMPARE(label.rect.right(), qreal(gutterWidth - 6));
            cursor.setPosition(editor.text->document()->findBlockByNumber(label.number - 1).position());
            const QRect row = editor.text->cursorRect(cursor);
            const qreal rowCentre = editor.text->viewport()->mapTo(&editor.window, row.center()).y();
            QVERIFY2(qAbs(label.rect.center().y() - rowCentre) <= 1.0, qPrintable(QString::number(label.number)));
        }
        if (gutterWidth < 30)
            QVERIFY(labels.first().rect.left() < 0);
    }

    // A line separator (U+2028) breaks the row inside a line without starting a new one:
    // scrolled past such lines the first number is still the line's own.
    void lineSeparatorsAboveTheView_data()
    {
        QTest::addColumn<QString>("separator");
        QTest::newRow("one per line above") << QString(QChar::LineSeparator);
        QTest::newRow("three per line above") << QString(3, QChar::LineSeparator);
    }
    void lineSeparatorsAboveTheView()
    {
        QFETCH(QString, separator);
        QStringList all;
        for (int i = 1; i <= 2000; ++i)
            all << QStringLiteral("a") + separator + QStringLiteral("b %1").arg(i);
        Editor editor(all.join(QLatin1Char('\n')));
        QVERIFY(QTest::qWaitForWindowExposed(&editor.window));
        editor.text->verticalScrollBar()->setValue(editor.text->verticalScrollBar()->maximum() / 2);
        const int first = editor.trueFirstLine();
        QVERIFY2(first > 100, qPrintable(QString::number(first)));
        const QList<int> shown = editor.numbers();
        QVERIFY(!shown.isEmpty());
        QCOMPARE(shown.first(), first);
    }

    // Only the owner's clearing notices an edit that keeps the length: the gutter keeps
    // reading its old line starts until then.
    void equalLengthEdit_data()
    {
        QTest::addColumn<bool>("ownerClears");
        QTest::newRow("owner clears the cache") << true;
        QTest::newRow("owner forgets") << false;
    }
    void equalLengthEdit()
    {
        QFETCH(bool, ownerClears);
        Editor editor(lines(10000));
        QVERIFY(QTest::qWaitForWindowExposed(&editor.window));
        editor.text->verticalScrollBar()->setValue(5000);
        const int before = editor.trueFirstLine();
        QCOMPARE(editor.numbers().first(), before);
        const qsizetype length = editor.text->document()->characterCount();

        // Split the first line in two and join the last two: same length, and every
        // line in the middle moves down by one.
        QTextCursor cursor(editor.text->document());
        cursor.setPosition(1);
        cursor.setPosition(2, QTextCursor::KeepAnchor);
        cursor.insertText(QStringLiteral("\n"));
        cursor.setPosition(editor.text->document()->lastBlock().position() - 1);
        cursor.setPosition(editor.text->document()->lastBlock().position(), QTextCursor::KeepAnchor);
        cursor.insertText(QStringLiteral(" "));
        QCOMPARE(editor.text->document()->characterCount(), length);
        editor.text->verticalScrollBar()->setValue(5000);
        const int after = editor.trueFirstLine();

        if (ownerClears)
            editor.gutter->clearCachedLineStarts();
        const int shown = editor.numbers().first();
        QCOMPARE(shown, ownerClears ? after : after - 1);
    }
};

QRVN_TEST(LineNumberGutterTest)
} // namespace TestFile_LineNumberGutterTest

#include "LineNumberGutterTest.moc"
