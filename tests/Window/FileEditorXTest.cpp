/*
 * Opens a file editor on files written to disk and checks it through its widgets' state. Both
 * tests write their own file, show an editor on it, wait for loading to end and bring the window
 * to the front of input before going on. One then sends key presses, the other moves the scroll
 * bar directly. Effects of a key press arrive later through the event loop, so they are polled
 * with the QTRY macros rather than compared once.
 */
#include "LineNumberGutter.h"
#include "QRVNFileEditor.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QtTest>

namespace TestFile_FileEditorXTest {
// A file editor on a real display: the find bar opened and stepped through with the
// keyboard, its matches drawn over coloured text beside the line numbers.
class FileEditorXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The last two numbers match the size both tests give their editor window.
    void initTestCase() { QRVN_RUN_UNDER_X_ON_SCREEN("FileEditorXTest", 900, 560); }

    void findBarFromTheKeyboard()
    {
        QRVN_ONLY_UNDER_X();
        const QString path = TestHome::makeDir(QStringLiteral("x-editor")) + QStringLiteral("/rows.cpp");
        {
            // The inner block destroys the QFile, which flushes and closes it, before the editor
            // opens the same path.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("// Rows of a list, kept by their panel.\n"
                       "#include <vector>\n\n"
                       "struct Row\n{\n    int height = 28;\n    bool selected = false;\n};\n\n"
                       "class Rows\n{\npublic:\n"
                       "    int count() const { return int(m_rows.size()); } // every row\n"
                       "    void add(const Row &row) { m_rows.push_back(row); }\n"
                       "    const char *name() const { return \"rows of the panel\"; }\n\n"
                       "private:\n    std::vector<Row> m_rows;\n};\n");
        }
        QRVNFileEditor editor(path);
        editor.setWindowTitle(QStringLiteral("rows.cpp"));
        editor.resize(900, 560);
        editor.show();
        QTRY_VERIFY(!editor.isLoading());
        QVERIFY(XHarness::focus(editor));
        editor.textView()->setFocus();
        // The cast gives both sides of the comparison the same pointer type. Waiting here matters
        // because the shortcut below is sent as a key press, not to a named widget.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(editor.textView()));

        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+f")));
        QTRY_VERIFY(editor.searchVisible());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(editor.searchField()));
        QVERIFY(XHarness::type(QStringLiteral("row")));
        QTRY_COMPARE(editor.searchField()->text(), QStringLiteral("row"));
        // Case-insensitive, so "Row" and "m_rows" count as well.
        QTRY_COMPARE(editor.matchCountLabel()->text(), QStringLiteral("1/12"));
        // Each Return steps one match forward: 1/12, then 2/12, then 3/12.
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_COMPARE(editor.matchCountLabel()->text(), QStringLiteral("3/12"));
        // Had "row" or a Return landed in the text instead of the search field, the document would
        // now be modified.
        QVERIFY(!editor.isDirty());
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("file-editor-find")));

        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTRY_VERIFY(!editor.searchVisible());
        // Closing the bar must hand the keyboard back to the text.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(editor.textView()));
    }

    // A file a worker wrote to trouble the editor: a long run of digits before a letter
    // at the top, and lines broken inside by line separators. Scrolled to the middle, the
    // gutter still numbers the lines in view by their own numbers.
    void hostileFileScrolledToTheMiddle()
    {
        QRVN_ONLY_UNDER_X();
        const QString path = TestHome::makeDir(QStringLiteral("x-editor-hostile")) + QStringLiteral("/data.js");
        {
            QString text = QString(5000, QLatin1Char('1')) + QStringLiteral("a\n");
            for (int i = 2; i <= 3000; ++i)
                text += QStringLiteral("let row = %1;").arg(i) + QChar(QChar::LineSeparator)
                        + QStringLiteral("  const name = \"row\"; // line %1\n").arg(i);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text.toUtf8());
        }
        QRVNFileEditor editor(path);
        editor.setWindowTitle(QStringLiteral("data.js"));
        editor.resize(900, 560);
        editor.show();
        QTRY_VERIFY(!editor.isLoading());
        QVERIFY(XHarness::focus(editor));
        QScrollBar *scroll = editor.textView()->verticalScrollBar();
        // The range grows as the text is laid out; halving it too early would scroll to the wrong
        // place.
        QTRY_VERIFY(scroll->maximum() > 1000);
        scroll->setValue(scroll->maximum() / 2);
        const int first = editor.textView()->cursorForPosition(QPoint(0, 0)).block().blockNumber() + 1;
        QVERIFY2(first > 1000, qPrintable(QString::number(first)));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("file-editor-hostile-middle")));
        const QList<LineNumberGutter::Label> labels = editor.gutter()->visibleLabels();
        // Guards the call to first() below, which needs a non-empty list.
        QVERIFY(!labels.isEmpty());
        QCOMPARE(labels.first().number, first);
    }
};

QRVN_TEST(FileEditorXTest)
} // namespace TestFile_FileEditorXTest

#include "FileEditorXTest.moc"
