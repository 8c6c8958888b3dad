#include "QRVNFileEditor.h"
#include "Remote/HostWorkspaceMirror.h"
#include "ScriptedDialogPresenter.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QtTest>

#include <sys/stat.h>

namespace {
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(bytes);
    return path;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}
}

class FileEditorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void editAndSave_data()
    {
        QTest::addColumn<QByteArray>("original");
        QTest::addColumn<QString>("appended");
        QTest::addColumn<QByteArray>("saved");
        QTest::newRow("UTF-8 stays UTF-8") << QByteArray("caf\xc3\xa9\n") << "ü" << QByteArray("caf\xc3\xa9\n\xc3\xbc");
        QTest::newRow("Latin-1 goes back as Latin-1") << QByteArray("caf\xe9\n") << "x" << QByteArray("caf\xe9\nx");
        QTest::newRow("Latin-1 with a character it cannot hold goes back as UTF-8")
            << QByteArray("caf\xe9\n") << "€" << QByteArray("caf\xc3\xa9\n\xe2\x82\xac");
    }
    void editAndSave()
    {
        QFETCH(QByteArray, original);
        QFETCH(QString, appended);
        QFETCH(QByteArray, saved);
        const QString path = writeFile(TestHome::makeDir(QStringLiteral("editor")) + QStringLiteral("/f.txt"), original);
        ::chmod(QFile::encodeName(path).constData(), 0640);
        QRVNFileEditor editor(path);
        int changes = 0;
        editor.onDirtyChange = [&] { ++changes; };
        QVERIFY(!editor.isDirty());
        QCOMPARE(editor.fontSize, 13.0);
        editor.textView()->moveCursor(QTextCursor::End);
        editor.textView()->insertPlainText(appended);
        QVERIFY(editor.isDirty());
        QVERIFY(editor.save());
        QVERIFY(!editor.isDirty());
        QCOMPARE(changes, 2);
        QCOMPARE(readFile(path), saved);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0640);
    }

    void saveThroughALinkKeepsTheLink()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("editor-link"));
        writeFile(dir + QStringLiteral("/real.txt"), "one");
        QVERIFY(QFile::link(dir + QStringLiteral("/real.txt"), dir + QStringLiteral("/link.txt")));
        QRVNFileEditor editor(dir + QStringLiteral("/link.txt"));
        editor.textView()->setPlainText(QStringLiteral("two"));
        QVERIFY(editor.save());
        QVERIFY(QFileInfo(dir + QStringLiteral("/link.txt")).isSymLink());
        QCOMPARE(readFile(dir + QStringLiteral("/real.txt")), QByteArray("two"));
    }

    // The folder went away under the editor: nothing can be written, the owner is told
    // and the edits stay unsaved.
    void failedSaveShowsTheAlert()
    {
        ScriptedDialogPresenter presenter;
        const QString dir = TestHome::makeDir(QStringLiteral("editor-gone"));
        const QString path = writeFile(dir + QStringLiteral("/f.txt"), "text");
        QRVNFileEditor editor(path);
        editor.textView()->setPlainText(QStringLiteral("changed"));
        QVERIFY(QDir(dir).removeRecursively());
        QVERIFY(!editor.save());
        QVERIFY(editor.isDirty());
        QCOMPARE(presenter.shown.value(0), QStringLiteral("Couldn't save file"));
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("changed"));
    }

    void binaryFilesAreNotEditable()
    {
        const QString path = writeFile(TestHome::makeDir(QStringLiteral("editor-bin")) + QStringLiteral("/b.bin"),
                                       QByteArray("\x7f" "ELF\0\0\1", 7));
        QRVNFileEditor editor(path);
        QVERIFY(editor.isReadOnly());
        QVERIFY(!editor.save());
        QCOMPARE(readFile(path), QByteArray("\x7f" "ELF\0\0\1", 7));
    }

    void hostFileIsReadOnly()
    {
        QRVNFileEditor editor(QStringLiteral("/srv/app/main.c"), QStringLiteral("box"));
        QVERIFY(editor.isReadOnly());
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("Loading from box…"));
        editor.showHostContent({QStringLiteral("int main;"), 9, false, false});
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("int main;"));
        QVERIFY(!editor.isDirty());
        QTest::keyClicks(editor.textView(), QStringLiteral("typed"));
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("int main;"));
        editor.showHostContent({std::nullopt, 100, false, true});
        QVERIFY(editor.textView()->toPlainText().contains(QStringLiteral("Binary")));
        editor.showHostError(QStringLiteral("not connected to the host"));
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("not connected to the host"));
        QVERIFY(!editor.save());
    }
};

QRVN_TEST(FileEditorTest)
#include "FileEditorTest.moc"
