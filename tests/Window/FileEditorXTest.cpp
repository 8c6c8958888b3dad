#include "QRVNFileEditor.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QtTest>

namespace TestFile_FileEditorXTest {
// A file editor on a real display: the find bar opened and stepped through with the
// keyboard, its matches drawn over coloured text beside the line numbers.
class FileEditorXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X_ON_SCREEN("FileEditorXTest", 900, 560); }

    void findBarFromTheKeyboard()
    {
        QRVN_ONLY_UNDER_X();
        const QString path = TestHome::makeDir(QStringLiteral("x-editor")) + QStringLiteral("/rows.cpp");
        {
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
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(editor.textView()));

        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+f")));
        QTRY_VERIFY(editor.searchVisible());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(editor.searchField()));
        QVERIFY(XHarness::type(QStringLiteral("row")));
        QTRY_COMPARE(editor.searchField()->text(), QStringLiteral("row"));
        // Case-insensitive, so "Row" and "m_rows" count as well.
        QTRY_COMPARE(editor.matchCountLabel()->text(), QStringLiteral("1/12"));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_COMPARE(editor.matchCountLabel()->text(), QStringLiteral("3/12"));
        QVERIFY(!editor.isDirty());
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("file-editor-find")));

        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTRY_VERIFY(!editor.searchVisible());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(editor.textView()));
    }
};

QRVN_TEST(FileEditorXTest)
} // namespace TestFile_FileEditorXTest

#include "FileEditorXTest.moc"
