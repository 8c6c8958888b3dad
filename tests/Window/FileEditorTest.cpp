/*
 * Drives the file editor widget against real files on disk. A typical test writes a fixture,
 * builds an editor on its path, waits on the event loop for the asynchronous load, then types,
 * saves or changes the file from outside, and compares the view's text, the dirty state and the
 * bytes read back. Questions the editor asks are answered by a scripted presenter, whose button
 * numbers have to be set before the call that asks. Slots ending in _data supply the rows for the
 * slot of the same name. The last tests feed the editor a host's answer directly, with no file
 * behind it.
 */
#include "FileEditorHighlighter.h"
#include "LineNumberGutter.h"
#include "QRVNFileEditor.h"
#include "Remote/HostWorkspaceMirror.h"
#include "ScriptedDialogPresenter.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

namespace TestFile_FileEditorTest {
namespace {
// Returns the path, so that a fixture can be written and named in one expression, or an empty
// string when the file could not be opened. Opening truncates, so an earlier row's content does
// not survive, and the bytes are on disk once the QFile is destroyed on return.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(bytes);
    return path;
}

// A file that cannot be opened gives a marker text instead of an empty array, so a comparison can
// tell a missing file from an empty one. Tests expect that marker where a save must not have
// created the file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QString fileWith(const QString &dir, const QByteArray &bytes, const QString &name = QStringLiteral("f.txt"))
{
    return writeFile(TestHome::makeDir(dir) + QLatin1Char('/') + name, bytes);
}

// Runs the event loop until the editor has finished loading, because the text arrives only there.
// False after ten seconds. It also serves to wait for a reload, and returns at once when nothing
// is being loaded.
bool loaded(const QRVNFileEditor &editor)
{
    return QTest::qWaitFor([&] { return !editor.isLoading(); }, 10000);
}

// On screen at a size that shows every line of the small files.
bool shownAndLoaded(QRVNFileEditor &editor)
{
    editor.resize(600, 300);
    editor.show();
    return loaded(editor);
}

// Inserts through the text view as a single edit, which stays on the undo stack. Tests that undo
// afterwards depend on this, since setPlainText would clear the undo history.
void typeAtEnd(QRVNFileEditor &editor, const QString &text)
{
    editor.textView()->moveCursor(QTextCursor::End);
    editor.textView()->insertPlainText(text);
}

// The same size and a later time: what a program writing in place leaves behind.
void rewriteInPlace(const QString &path, const QByteArray &bytes)
{
    // ReadWrite keeps the file and its length, where WriteOnly would truncate it first. The
    // callers therefore pass as many bytes as the file holds, such as "ONE\n" over "one\n", and
    // only the time tells the two versions apart.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    file.write(bytes);
    file.close();
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The time is read after the file is closed and then set five seconds ahead. Without that, a
    // fixture rewritten within the same second as its creation could show the same whole-second
    // time as before.
    struct utimbuf times{st.st_atime, st.st_mtime + 5};
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// The texts under the extra selections, in drawing order. The current match is drawn once more on
// top of the others, so it appears twice: a single match "one" gives two entries.
QStringList matchTexts(const QRVNFileEditor &editor)
{
    QStringList texts;
    for (const QTextEdit::ExtraSelection &s : editor.textView()->extraSelections())
        texts << s.cursor.selectedText();
    return texts;
}
}

// The rows of one test mostly share a folder, so each row has to write or remove its own file
// before it opens an editor. Where leftovers would matter, the row's tag is made part of the
// folder name.
class FileEditorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // What a file's bytes open as: editable text, text shown but not saved, or a notice.
    void load_data()
    {
        QTest::addColumn<QString>("kind"); // file, folder or missing
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");  // the text view's text
        QTest::addColumn<QString>("state");  // editable, readOnly or notice
        QTest::addColumn<QString>("notice"); // the line above the text

        const QString binary = QStringLiteral("Binary file — opened read-only so it can't be corrupted by saving.");
        // These two arrays fix the edge of the zero-byte check. With 8192 bytes the zero sits at
        // index 8191 and the file counts as binary; with 8193 bytes it sits at index 8192, just
        // past the checked range, and the file opens as text.
        QByteArray zeroInProbe(8192, 'a');
        zeroInProbe[8191] = '\0';
        QByteArray zeroAfterProbe(8193, 'a');
        zeroAfterProbe[8192] = '\0';
        const QString breaks = QStringLiteral("Read-only: this file has line breaks saving would change (a lone carriage "
                                              "return or a Unicode line or paragraph separator).");

        QTest::newRow("empty file") << "file" << QByteArray() << "" << "editable" << "";
        QTest::newRow("zero byte at the last probed byte")
            << "file" << zeroInProbe << binary << "notice" << "";
        QTest::newRow("zero byte just after the probe is text")
            << "file" << zeroAfterProbe << QString::fromLatin1(zeroAfterProbe) << "editable" << "";
        // The byte E9 would start a three-byte UTF-8 sequence, but a line feed follows, so the
        // bytes are not valid UTF-8. The file is then read as Latin-1, where E9 is é.
        QTest::newRow("Latin-1") << "file" << QByteArray("caf\xe9\n") << "café\n" << "editable" << "";
        // E2 82 are the first two bytes of a three-byte sequence that never ends. The whole file
        // falls back to Latin-1, one character for each byte, so the expected text has five
        // characters and none is lost.
        QTest::newRow("UTF-8 cut off at the end reads as Latin-1")
            << "file" << QByteArray("ok \xe2\x82") << QString::fromLatin1("ok \xe2\x82") << "editable" << "";
        QTest::newRow("CRLF shows plain lines") << "file" << QByteArray("a\r\nb\r\n") << "a\nb\n" << "editable" << "";
        // The view shows a lone carriage return as an ordinary line break and no longer knows
        // which it was. Saving could not restore it, so the text is shown but not editable.
        QTest::newRow("lone CR") << "file" << QByteArray("a\rb\n") << "a\nb\n" << "readOnly" << breaks;
        QTest::newRow("mixed endings stay editable")
            << "file" << QByteArray("a\r\nb\nc\r\n") << "a\nb\nc\n" << "editable" << "";
        // The final carriage return has no line feed after it and so counts as a lone one. That
        // alone makes the file read-only, though its other endings are the mix that the row above
        // leaves editable.
        QTest::newRow("mixed endings with a lone CR") << "file" << QByteArray("a\r\nb\nc\r") << "a\nb\nc\n" << "readOnly" << breaks;
        // The literal is split before the b because a hex escape takes every hex digit that
        // follows, and b is one. E2 80 A8 is U+2028, which the view's plain text gives back as a
        // line feed.
        QTest::newRow("line separator") << "file" << QByteArray("a\xe2\x80\xa8" "b") << "a\nb" << "readOnly" << breaks;
        QTest::newRow("paragraph separator")
            << "file" << QByteArray("a\xe2\x80\xa9" "b") << "a\nb" << "readOnly" << breaks;
        QTest::newRow("missing") << "missing" << QByteArray() << "Can't open this file (unreadable)." << "notice" << "";
        QTest::newRow("a folder") << "folder" << QByteArray() << "Can't open this file (unreadable)." << "notice" << "";
        // The limit is 16 * 1024 * 1024 = 16777216 bytes, so the size in the notice is the
        // smallest one that is refused.
        QTest::newRow("over 16 MiB is not read")
            << "large" << QByteArray() << "Large file (16777217 bytes) — files over 16 MiB are not opened." << "notice"
            << "";
        // Exactly the longest line that is still shown. The rows below add to it to land on either
        // side of the limit.
        const QByteArray longest(65536, 'a');
        // The CRLF after the 65536 characters is not counted as part of the line; otherwise this
        // row would be over the limit.
        QTest::newRow("a line of 64 Ki characters is text")
            << "file" << QByteArray("x\r\n" + longest + "\r\n") << QString("x\n" + QString::fromLatin1(longest) + "\n")
            << "editable" << "";
        QTest::newRow("a longer line is not shown")
            << "file" << QByteArray("x\n" + longest + "é\ny\n")
            << "Long line (line 2 holds 65537 characters) — files with a line over 65536 characters are not opened."
            << "notice" << "";
        // 40000 times "a\r" is 80000 characters. If only a line feed ended a line, this would be
        // one line over the limit and give a notice; expected is the text, shown read-only.
        QTest::newRow("an old Mac file's lone carriage returns end its lines")
            << "file" << QByteArray("a\r").repeated(40000) << QString("a\n").repeated(40000) << "readOnly" << breaks;
        QTest::newRow("a longer last line without a break")
            << "file" << QByteArray(longest + "b")
            << "Long line (line 1 holds 65537 characters) — files with a line over 65536 characters are not opened."
            << "notice" << "";
    }
    // Each row goes through the same steps: put the file in place, look at the placeholder while
    // the load is pending, wait, compare all visible state, and finally try to save without having
    // edited anything.
    void load()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        QFETCH(QString, state);
        QFETCH(QString, notice);
        const QString dir = TestHome::makeDir(QStringLiteral("editor-load"));
        QString path = dir + QStringLiteral("/f.txt");
        // The rows share this path. The row for a missing file needs it empty, and would otherwise
        // open what the row before it left.
        QFile::remove(path);
        if (kind == QLatin1String("file")) {
            writeFile(path, bytes);
        } else if (kind == QLatin1String("folder")) {
            path = TestHome::makeDir(QStringLiteral("editor-load/folder"));
        } else if (kind == QLatin1String("large")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Setting the length is enough to go over the limit by one byte, without the test
            // having to build 16 MiB of content.
            QVERIFY(file.resize(16 * 1024 * 1024 + 1));
        }
        ScriptedDialogPresenter presenter;
        QRVNFileEditor editor(path);
        // Counts the calls of the dirty callback. Filling the view with the loaded text is also a
        // change of the document, and it must not be reported as an edit, so the count is expected
        // to stay at zero.
        int changes = 0;
        editor.onDirtyChange = [&] { ++changes; };
        // Looked at before the event loop runs again, so the load cannot have been delivered yet.
        // The placeholder has to be read-only, or typing into it would be lost or taken for
        // content.
        QVERIFY(editor.isLoading());
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("Loading…"));
        QVERIFY(editor.textView()->isReadOnly());
        QVERIFY(loaded(editor));
        QCOMPARE(editor.textView()->toPlainText(), shown);
        // Two flags tell the three states apart. Editable text has neither set, a text with odd
        // line breaks has a read-only view but did not fail, and a notice has both.
        QCOMPARE(editor.textView()->isReadOnly(), state != QLatin1String("editable"));
        QCOMPARE(editor.loadFailed(), state == QLatin1String("notice"));
        QCOMPARE(editor.readOnlyNotice(), notice);
        QCOMPARE(editor.textView()->palette().color(QPalette::Text),
                 state == QLatin1String("notice") ? Theme::text3() : Theme::text1());
        QVERIFY(!editor.isDirty());
        QCOMPARE(changes, 0);
        // This is not the text view's flag: it stays false for a local file even when the view
        // shows a notice. It is true for an editor opened with a host name, as hostTexts checks.
        QVERIFY(!editor.isReadOnly());
        // Only editable text is ever written back.
        const QByteArray before = kind == QLatin1String("file") ? readFile(path) : QByteArray();
        // An untouched editable file is still saved and reports success; the other states refuse
        // and return false. In each case the file has to hold the same bytes afterwards.
        QCOMPARE(editor.save(), state == QLatin1String("editable"));
        if (kind == QLatin1String("file"))
            QCOMPARE(readFile(path), before);
    }

    // Saving what was opened, untouched, gives back the very same bytes.
    void unchangedRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("LF") << QByteArray("one\ntwo\n");
        QTest::newRow("CRLF") << QByteArray("one\r\ntwo\r\n\r\n");
        QTest::newRow("no final line break") << QByteArray("one\r\ntwo");
        // C2 A0 is U+00A0. The document's plain text turns it into an ordinary space, so a save
        // built on that text alone would write 20 instead and change the file.
        QTest::newRow("no-break spaces") << QByteArray("a\xc2\xa0" "b\xc2\xa0\n");
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf" "text\n");
        // E9 announces two continuation bytes, but only A0 follows before the carriage return, so
        // this is not UTF-8. As Latin-1 the no-break space is the single byte A0 and must go back
        // as one byte.
        QTest::newRow("Latin-1 with a no-break space") << QByteArray("caf\xe9\xa0\r\n");
        QTest::newRow("tabs and trailing blanks") << QByteArray("\tx  \n  \n");
        // The lines end, in order, in CRLF, LF, CRLF, LF, LF and nothing. Two of them are empty,
        // so an ending has to be remembered for each line, whatever text the line holds.
        QTest::newRow("mixed CRLF and LF") << QByteArray("a\r\nb\n\r\nc\n\nd");
    }
    void unchangedRoundTrip()
    {
        QFETCH(QByteArray, bytes);
        const QString path = fileWith(QStringLiteral("editor-roundtrip"), bytes);
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        QVERIFY(QFile::remove(path)); // a fresh write, not the old file left alone
        writeFile(path, bytes);
        ScriptedDialogPresenter presenter;
        // The file was removed and written again behind the editor, which may count as a change on
        // disk. The answer is ready in case the save asks; how often it asks is not checked here.
        presenter.buttons = {2}; // Overwrite
        QVERIFY(editor.save());
        QCOMPARE(readFile(path), bytes);
    }

    void editAndSave_data()
    {
        QTest::addColumn<QByteArray>("original");
        QTest::addColumn<QString>("appended");
        QTest::addColumn<QByteArray>("saved");
        QTest::newRow("UTF-8 stays UTF-8") << QByteArray("caf\xc3\xa9\n") << "ü" << QByteArray("caf\xc3\xa9\n\xc3\xbc");
        QTest::newRow("Latin-1 goes back as Latin-1") << QByteArray("caf\xe9\n") << "x" << QByteArray("caf\xe9\nx");
        // The break typed between b and c is a plain line feed in the view. It is written as CRLF
        // because the file's lines end that way, while c, at the end of the text, gets no ending.
        QTest::newRow("CRLF lines stay CRLF") << QByteArray("a\r\n") << "b\nc" << QByteArray("a\r\nb\r\nc");
    }
    // One edit and two saves: the first writes the edit, the second writes a clean editor's text
    // to a path whose file has been removed.
    void editAndSave()
    {
        QFETCH(QByteArray, original);
        QFETCH(QString, appended);
        QFETCH(QByteArray, saved);
        const QString path = fileWith(QStringLiteral("editor"), original);
        ::chmod(QFile::encodeName(path).constData(), 0640);
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        int changes = 0;
        editor.onDirtyChange = [&] { ++changes; };
        QVERIFY(!editor.isDirty());
        QCOMPARE(editor.fontSize, 13.0);
        typeAtEnd(editor, appended);
        QVERIFY(editor.isDirty());
        QVERIFY(editor.save());
        QVERIFY(!editor.isDirty());
        // One call when typing made the editor dirty and one when the save made it clean again.
        // Typing or saving more would not add calls unless the state flips.
        QCOMPARE(changes, 2);
        QCOMPARE(readFile(path), saved);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mode set before opening has to survive the save. A save that replaced the file with
        // a new one without copying its mode would fail here. The mask drops the file type bits.
        QCOMPARE(int(st.st_mode & 0777), 0640);
        // A clean file is written again, without a dirty change.
        QVERIFY(QFile::remove(path));
        ScriptedDialogPresenter presenter;
        // The file is gone, so the question offers Save Anyway and Cancel, and button 0 is Save
        // Anyway. In the question about a changed file, button 0 is Cancel.
        presenter.buttons = {0};
        QVERIFY(editor.save());
        QCOMPARE(changes, 2);
        QCOMPARE(readFile(path), saved);
    }

    // A file with both endings is edited and written back line by line: untouched lines
    // keep their own ending, a new line takes the ending of the line above it.
    void mixedEndingsEditedLineByLine_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QByteArray>("saved");
        const QByteArray original("one\r\ntwo\nthree\r\nfour\n");
        QTest::newRow("a line's text changed") << "retype two" << QByteArray("one\r\nTWO\nthree\r\nfour\n");
        QTest::newRow("a line added after an LF line") << "new after two" << QByteArray("one\r\ntwo\nnew\nthree\r\nfour\n");
        // The new line goes in below "one", which ends in CRLF, and gets CRLF too. In the row
        // above the same text goes in below "two" and gets a plain LF.
        QTest::newRow("a line added after a CRLF line")
            << "new after one" << QByteArray("one\r\nnew\r\ntwo\nthree\r\nfour\n");
        QTest::newRow("a line removed") << "remove three" << QByteArray("one\r\ntwo\nfour\n");
        QTest::newRow("text at the end") << "append" << QByteArray("one\r\ntwo\nthree\r\nfour\nend");
    }
    // The edits go through a cursor of the test's own on the document, so they reach the editor as
    // ordinary document changes. Blocks are numbered from zero: block 1 is the line "two".
    void mixedEndingsEditedLineByLine()
    {
        QFETCH(QString, edit);
        QFETCH(QByteArray, saved);
        const QString path = fileWith(QStringLiteral("editor-mixed"), "one\r\ntwo\nthree\r\nfour\n");
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        QVERIFY(!editor.textView()->isReadOnly());
        QCOMPARE(editor.readOnlyNotice(), QString());
        QTextDocument *document = editor.textView()->document();
        QTextCursor cursor(document);
        auto selectLine = [&](int line) {
            const QTextBlock block = document->findBlockByNumber(line);
            cursor.setPosition(block.position());
            // A block's length includes its separator, so one is taken off: for "two" the length
            // is 4 and three characters are selected. The line break stays out of the selection
            // and keeps its ending.
            cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
        };
        if (edit == QLatin1String("retype two")) {
            selectLine(1);
            cursor.insertText(QStringLiteral("TWO"));
        } else if (edit == QLatin1String("new after two")) {
            selectLine(1);
            // Dropping the selection leaves the cursor at the end of the line. The inserted text
            // starts with a break, so it opens a new line below and leaves the line itself alone.
            cursor.clearSelection();
            cursor.insertText(QStringLiteral("\nnew"));
        } else if (edit == QLatin1String("new after one")) {
            selectLine(0);
            cursor.clearSelection();
            cursor.insertText(QStringLiteral("\nnew"));
        } else if (edit == QLatin1String("remove three")) {
            // Selects from the start of one line to the start of the next, so "three" goes
            // together with its break. Its CRLF has to disappear with it and must not pass to
            // "four", which keeps LF.
            cursor.setPosition(document->findBlockByNumber(2).position());
            cursor.setPosition(document->findBlockByNumber(3).position(), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        } else {
            typeAtEnd(editor, QStringLiteral("end"));
        }
        QVERIFY(editor.isDirty());
        QVERIFY(editor.save());
        QCOMPARE(readFile(path), saved);
    }

    // An edit that keeps the character count but changes the number of lines (a line
    // break replaced by a letter, and its undo) is an edit after the first one too: the
    // gutter counts its lines again and the colours follow.
    void equalLengthEditsCount()
    {
        const QString path = fileWith(QStringLiteral("editor-equal"), "a\nb\nc\n");
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        typeAtEnd(editor, QStringLiteral("x"));
        QVERIFY(editor.isDirty());
        // The first edit's colouring has to be finished before the next edit. Otherwise a pass
        // still pending from typing x would make the later check succeed without the second edit
        // having been noticed.
        QTRY_VERIFY(!editor.rehighlightPending());
        // repaint() paints at once, and painting is what fills the gutter's cache of line starts.
        // The cache has to be there now for its disappearance after the edit to prove anything.
        editor.gutter()->repaint();
        QVERIFY(editor.gutter()->cachedLineStarts());

        QTextCursor cursor(editor.textView()->document());
        // Positions 1 to 2 hold the break after a. Replacing it with Z turns "a\nb\nc\nx" into
        // "aZb\nc\nx": still seven characters, but three lines instead of four.
        cursor.setPosition(1);
        cursor.setPosition(2, QTextCursor::KeepAnchor);
        cursor.insertText(QStringLiteral("Z"));
        QCOMPARE(editor.textView()->document()->blockCount(), 3);
        QVERIFY(!editor.gutter()->cachedLineStarts());
        QVERIFY(editor.rehighlightPending());

        QTRY_VERIFY(!editor.rehighlightPending());
        editor.gutter()->repaint();
        QVERIFY(editor.gutter()->cachedLineStarts());
        editor.textView()->undo();
        QCOMPARE(editor.textView()->document()->blockCount(), 4);
        QVERIFY(!editor.gutter()->cachedLineStarts());
        QVERIFY(editor.rehighlightPending());
        // Colouring alone is no edit.
        QTRY_VERIFY(!editor.rehighlightPending());
        // A colouring pass touches the document's layout. If that were taken for an edit, each
        // pass would schedule the next one and the colouring would never come to rest.
        editor.rehighlight();
        editor.textView()->viewport()->repaint();
        QVERIFY(!editor.rehighlightPending());
    }

    // What another program does to an open file: an unedited editor shows the new text
    // (keeping its place), an edited one says so at once and keeps the owner's text until
    // the owner chooses.
    void followsTheDisk_data()
    {
        QTest::addColumn<bool>("edited");
        QTest::addColumn<QString>("choice"); // "", "Reload" or "Keep mine"
        QTest::newRow("unedited reloads") << false << "";
        QTest::newRow("edited: Reload") << true << "Reload";
        QTest::newRow("edited: Keep mine") << true << "Keep mine";
    }
    void followsTheDisk()
    {
        QFETCH(bool, edited);
        QFETCH(QString, choice);
        ScriptedDialogPresenter presenter;
        const QString path = fileWith(QStringLiteral("editor-disk"), "one\n");
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        if (edited)
            typeAtEnd(editor, QStringLiteral("mine"));
        // The append is made by another process and blocks this one. The editor can hear of it
        // only when the event loop runs again, in the waits below.
        QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo x >> '%1'").arg(path)});
        if (!edited) {
            QTRY_COMPARE_WITH_TIMEOUT(editor.textView()->toPlainText(), QStringLiteral("one\nx\n"), 10000);
            QVERIFY(!editor.isDirty());
            QVERIFY(editor.diskChangeBar()->isHidden());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!editor.diskChangeBar()->isHidden(), 10000);
        QCOMPARE(editor.diskChangeLabel()->text(), QStringLiteral("f.txt changed on disk."));
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("one\nmine"));
        QVERIFY(editor.isDirty());
        // The button is looked up by object name, which therefore has to match the row's text
        // exactly. Under another name the lookup gives a null pointer.
        editor.diskChangeBar()->findChild<QPushButton *>(choice)->click();
        QVERIFY(editor.diskChangeBar()->isHidden());
        if (choice == QLatin1String("Reload")) {
            QTRY_COMPARE(editor.textView()->toPlainText(), QStringLiteral("one\nx\n"));
            QVERIFY(!editor.isDirty());
        } else {
            // The owner's word: saving now writes over the other program's version unasked.
            QVERIFY(editor.save());
            // "Keep mine" already answered the question, so the save must not ask it again. The
            // line x that the other program added is gone from the file afterwards.
            QCOMPARE(presenter.alerts.size(), 0);
            QCOMPARE(readFile(path), QByteArray("one\nmine"));
        }
    }

    // The file's folder taken away and brought back with another version of the file (a
    // checkout of a branch without the folder, then of one with it): the editor hears of
    // it as of any change on disk.
    void followsTheDiskWhenItsFolderComesBack_data()
    {
        QTest::addColumn<QString>("takeAway"); // shell command run in the project folder
        QTest::addColumn<bool>("edited");
        QTest::newRow("deleted, unedited") << QStringLiteral("rm -rf docs") << false;
        QTest::newRow("deleted, edited") << QStringLiteral("rm -rf docs") << true;
        QTest::newRow("moved away, unedited") << QStringLiteral("mv docs docs.old") << false;
        // Here the folder is back, with the same content, before the editor can react. Something
        // bound to the old folder would follow it to docs.old and miss what is later written under
        // the original path.
        QTest::newRow("moved away and made again at once")
            << QStringLiteral("mv docs docs.old && mkdir docs && echo one > docs/f.md") << false;
        QTest::newRow("project deleted, unedited") << QStringLiteral("rm -rf ../proj") << false;
    }
    void followsTheDiskWhenItsFolderComesBack()
    {
        QFETCH(QString, takeAway);
        QFETCH(bool, edited);
        // Each row gets its own folder, as the rows rename and delete things in it. The extra
        // level proj is there so that one row can delete the project folder itself.
        const QString dir =
            TestHome::makeDir(QStringLiteral("editor-folder-back/") + QLatin1String(QTest::currentDataTag()))
            + QStringLiteral("/proj");
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/docs")));
        const QString path = writeFile(dir + QStringLiteral("/docs/f.md"), "one\n");
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        if (edited)
            typeAtEnd(editor, QStringLiteral("mine"));
        // The folder is handed over as $1 and quoted, since the row tags contain spaces and
        // commas; the second "sh" only fills $0. The commands are joined with &&, so a step that
        // fails shows in the exit code.
        const auto run = [&dir](const QString &command) {
            return QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                            QStringLiteral("cd \"$1\" && ") + command,
                                                            QStringLiteral("sh"), dir});
        };
        QCOMPARE(run(takeAway), 0);
        // Let the removal be seen before the folder is back.
        QTest::qWait(500);
        // Creates whatever part of the path is missing, up to the project folder, and succeeds
        // when it is all there. It has to come before the shell command, which first changes into
        // that folder.
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/docs")));
        QCOMPARE(run(QStringLiteral("echo two > docs/f.md")), 0);
        if (!edited) {
            QTRY_COMPARE_WITH_TIMEOUT(editor.textView()->toPlainText(), QStringLiteral("two\n"), 10000);
            QVERIFY(!editor.isDirty());
            return;
        }
        // Waits for the wording and not just for the bar, so that a bar already shown for the
        // removal with another text would not end the wait too early.
        QTRY_COMPARE_WITH_TIMEOUT(editor.diskChangeLabel()->text(), QStringLiteral("f.md changed on disk."), 10000);
        QVERIFY(!editor.diskChangeBar()->isHidden());
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("one\nmine"));
    }

    // What the tab could not show at first, then text at the same path: a folder a checkout
    // put in place of the file and took away again, a binary or an oversized file written
    // over as text, a file that was not there yet. The notice gives way to the text.
    void followsTheDiskOutOfANotice_data()
    {
        QTest::addColumn<QByteArray>("first");   // the file's bytes when opened; empty: none there
        QTest::addColumn<QString>("inBetween");  // a shell command run in the folder first; may be empty
        QTest::addColumn<QString>("notice");     // the start of the notice shown before the text
        // One byte over the size limit, and the line below it ten characters over the line limit.
        // Both use the editor's own constants, so the rows stay just past the limits if those are
        // moved.
        const QByteArray big(int(FileEditorText::kMaxBytes) + 1, 'a');
        const QByteArray longLine(int(FileEditorText::kMaxLineLength) + 10, 'b');
        QTest::newRow("a folder in its place, then the file back")
            << QByteArray("one\n") << QStringLiteral("rm f.txt && mkdir f.txt && rmdir f.txt")
            << QStringLiteral("Can't open this file");
        // The length is given because a QByteArray built from a bare pointer stops at the first
        // zero byte, which would leave only "a", a text file.
        QTest::newRow("binary, rewritten as text")
            << QByteArray("a\0b", 3) << QString() << QStringLiteral("Binary file");
        QTest::newRow("too large, cut down") << big << QString() << QStringLiteral("Large file");
        QTest::newRow("one long line, reformatted") << longLine << QString() << QStringLiteral("Long line");
        QTest::newRow("not there yet") << QByteArray() << QString() << QStringLiteral("Can't open this file");
    }
    void followsTheDiskOutOfANotice()
    {
        QFETCH(QByteArray, first);
        QFETCH(QString, inBetween);
        QFETCH(QString, notice);
        const QString dir =
            TestHome::makeDir(QStringLiteral("editor-notice/") + QLatin1String(QTest::currentDataTag()));
        const QString path = dir + QStringLiteral("/f.txt");
        // An empty first content means that nothing is written, so the editor is opened on a path
        // where no file exists.
        if (!first.isEmpty())
            QVERIFY(!writeFile(path, first).isEmpty());
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        const auto run = [&dir](const QString &command) {
            return QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                            QStringLiteral("cd \"$1\" && ") + command,
                                                            QStringLiteral("sh"), dir});
        };
        if (!inBetween.isEmpty()) {
            // The folder half of it: the tab says it cannot show it before the file is back.
            QCOMPARE(run(QStringLiteral("rm f.txt && mkdir f.txt")), 0);
            // The notice is waited for while the folder is still in place. Were the folder made
            // and removed in one go, both could be over before the editor looked, and the step out
            // of the notice would go untested.
            QTRY_VERIFY_WITH_TIMEOUT(editor.loadFailed() && !editor.isLoading()
                                         && editor.textView()->toPlainText().startsWith(notice),
                                     20000);
            QCOMPARE(run(QStringLiteral("rmdir f.txt")), 0);
        } else {
            QVERIFY(editor.loadFailed());
            QVERIFY2(editor.textView()->toPlainText().startsWith(notice),
                     qPrintable(editor.textView()->toPlainText().left(80)));
        }
        // Written as a new file and renamed over, as editors and generators do.
        QCOMPARE(run(QStringLiteral("printf 'two\\n' > .f.tmp && mv -f .f.tmp f.txt")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(editor.textView()->toPlainText(), QStringLiteral("two\n"), 20000);
        // The new text alone is not enough: the failed state and the read-only view that came with
        // the notice have to be taken back too, or the save below would be refused.
        QVERIFY(!editor.loadFailed());
        QVERIFY(!editor.textView()->isReadOnly());
        QVERIFY(!editor.isDirty());
        // And it saves where it was opened.
        typeAtEnd(editor, QStringLiteral("mine"));
        QVERIFY(editor.save());
        QCOMPARE(readFile(path), QByteArray("two\nmine"));
    }

    // Saving over a file changed on disk asks, and Return (the first button) keeps both.
    void saveConflictDefaultsToKeepingBoth()
    {
        ScriptedDialogPresenter presenter;
        presenter.buttons = {0};
        const QString path = fileWith(QStringLiteral("editor-conflict"), "one\n");
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        // From here to the save no event loop runs, so no notification of the outside change can
        // have arrived. The save has to look at the disk itself to find it.
        typeAtEnd(editor, QStringLiteral("mine"));
        rewriteInPlace(path, "ONE\n");
        QVERIFY(!editor.save());
        QCOMPARE(presenter.alerts.size(), 1);
        QCOMPARE(presenter.alerts.at(0).message, QStringLiteral("The file changed on disk"));
        QCOMPARE(presenter.alerts.at(0).buttons,
                 (QStringList{QStringLiteral("Cancel"), QStringLiteral("Reload"), QStringLiteral("Overwrite")}));
        QCOMPARE(readFile(path), QByteArray("ONE\n"));
        QVERIFY(editor.isDirty());
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("one\nmine"));
    }

    // With nobody to ask (a quit by signal) a file changed on disk is not written over:
    // the edits go beside it.
    void writeBackKeepsAChangedFile()
    {
        const QString path = fileWith(QStringLiteral("editor-writeback"), "one\n");
        const QString aside = TestHome::makeDir(QStringLiteral("editor-writeback-aside")) + QStringLiteral("/f.txt");
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        typeAtEnd(editor, QStringLiteral("mine"));
        rewriteInPlace(path, "ONE\n");
        // Answers from the disk at once, as no event loop has run since the file was rewritten.
        // The write-back below depends on the same check.
        QVERIFY(editor.changedOnDisk());
        QVERIFY(!editor.writeBack());
        // Given another path, the write-back puts the whole edited text there, not only the typed
        // part. Without one it refuses, since the file no longer holds what was opened.
        QVERIFY(editor.writeBack(aside));
        QCOMPARE(readFile(path), QByteArray("ONE\n"));
        QCOMPARE(readFile(aside), QByteArray("one\nmine"));
    }

    // Ctrl+S and Ctrl+F as in any Linux editor, besides the Ctrl+Shift forms.
    void plainControlKeys_data()
    {
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Ctrl") << int(Qt::ControlModifier);
        QTest::newRow("Ctrl+Shift") << int(Qt::ControlModifier | Qt::ShiftModifier);
    }
    void plainControlKeys()
    {
        QFETCH(int, modifiers);
        const QString path = fileWith(QStringLiteral("editor-keys"), "one\n");
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        typeAtEnd(editor, QStringLiteral("two"));
        // The save is done by the time the key click returns, so the file can be read on the next
        // line without waiting.
        QTest::keyClick(editor.textView(), Qt::Key_S, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(readFile(path), QByteArray("one\ntwo"));
        QVERIFY(!editor.isDirty());
        QTest::keyClick(editor.textView(), Qt::Key_F, Qt::KeyboardModifiers(modifiers));
        QVERIFY(editor.searchVisible());
        // Undo stays the text view's own.
        editor.hideSearch();
        // The typed text was inserted in one piece, so one undo removes all of it. This also shows
        // that saving does not clear the undo history.
        QTest::keyClick(editor.textView(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("one\n"));
    }

    // A character Latin-1 lacks is refused, not written as UTF-8 behind the owner's back.
    void latin1RefusesWhatItCannotHold()
    {
        ScriptedDialogPresenter presenter;
        const QString path = fileWith(QStringLiteral("editor-latin1"), "caf\xe9\n");
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        // The euro sign is U+20AC, beyond the 256 characters that Latin-1 has. The file itself is
        // Latin-1 because of the byte E9, which is no valid UTF-8 before a line feed.
        typeAtEnd(editor, QStringLiteral("€"));
        QVERIFY(!editor.save());
        QVERIFY(editor.isDirty());
        QCOMPARE(readFile(path), QByteArray("caf\xe9\n"));
        QCOMPARE(presenter.alerts.size(), 1);
        QCOMPARE(presenter.alerts.at(0).message, QStringLiteral("Couldn't save file"));
        QCOMPARE(presenter.alerts.at(0).informativeText,
                 QStringLiteral("The text holds characters that Latin-1 can't represent.\nThe file was loaded as "
                                "Latin-1; characters outside that encoding can't be saved without converting the file."));
    }

    void saveThroughALinkKeepsTheLink()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("editor-link"));
        writeFile(dir + QStringLiteral("/real.txt"), "one");
        QVERIFY(QFile::link(dir + QStringLiteral("/real.txt"), dir + QStringLiteral("/link.txt")));
        QRVNFileEditor editor(dir + QStringLiteral("/link.txt"));
        QVERIFY(loaded(editor));
        editor.textView()->setPlainText(QStringLiteral("two"));
        QVERIFY(editor.save());
        // A save that renamed a new file over the opened path would turn the link into a plain
        // file and leave real.txt at its old text. Both checks are needed to rule that out.
        QVERIFY(QFileInfo(dir + QStringLiteral("/link.txt")).isSymLink());
        QCOMPARE(readFile(dir + QStringLiteral("/real.txt")), QByteArray("two"));
        // The write through the link is the editor's own: saving again asks nothing.
        ScriptedDialogPresenter presenter;
        // The first save changed the target's content and time. If the editor did not take note of
        // the file as it left it, this second save would find a change on disk and ask.
        editor.textView()->setPlainText(QStringLiteral("three"));
        QVERIFY(editor.save());
        QVERIFY(presenter.alerts.isEmpty());
    }

    // Another program wrote the file, or took it away, after it was opened here.
    void outsideChangeBeforeSave_data()
    {
        QTest::addColumn<QString>("outside"); // rewrite, replace or delete
        // The index into whichever set of buttons the question shows, so its meaning depends on
        // the row: 0 is Cancel for a changed file but Save Anyway for a deleted one.
        QTest::addColumn<int>("button");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QByteArray>("onDisk");
        QTest::addColumn<QString>("inEditor");
        const QStringList changed{"Cancel", "Reload", "Overwrite"};
        const QStringList gone{"Save Anyway", "Cancel"};
        // "ours!\n" and "THEIR\n" are both six bytes, so the size gives nothing away and the
        // change has to be found by its time. The row with a replaced file writes seven bytes.
        QTest::newRow("rewritten in place, overwrite") << "rewrite" << 2 << changed << true << QByteArray("mine\n") << "mine\n";
        QTest::newRow("rewritten in place, reload") << "rewrite" << 1 << changed << false << QByteArray("THEIR\n") << "THEIR\n";
        QTest::newRow("rewritten in place, cancel") << "rewrite" << 0 << changed << false << QByteArray("THEIR\n") << "mine\n";
        QTest::newRow("replaced by a new file") << "replace" << 0 << changed << false << QByteArray("theirs\n") << "mine\n";
        QTest::newRow("deleted, save anyway") << "delete" << 0 << gone << true << QByteArray("mine\n") << "mine\n";
        QTest::newRow("deleted, cancel") << "delete" << 1 << gone << false << QByteArray("<unreadable>") << "mine\n";
    }
    // The outside change is made after the text was set and before the save, and one question is
    // expected in each row. What the save returns, what is on disk and what the view shows are
    // then checked separately.
    void outsideChangeBeforeSave()
    {
        QFETCH(QString, outside);
        QFETCH(int, button);
        QFETCH(QStringList, buttons);
        QFETCH(bool, saved);
        QFETCH(QByteArray, onDisk);
        QFETCH(QString, inEditor);
        const QString path = fileWith(QStringLiteral("editor-outside"), "ours!\n");
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        editor.textView()->setPlainText(QStringLiteral("mine\n"));
        if (outside == QLatin1String("rewrite")) {
            rewriteInPlace(path, "THEIR\n");
        } else if (outside == QLatin1String("replace")) {
            QVERIFY(QFile::remove(path));
            writeFile(path, "theirs\n");
        } else {
            QVERIFY(QFile::remove(path));
        }
        ScriptedDialogPresenter presenter;
        presenter.buttons = {button};
        QCOMPARE(editor.save(), saved);
        QCOMPARE(presenter.alerts.size(), 1);
        QCOMPARE(presenter.alerts.at(0).buttons, buttons);
        // After "Reload" the save returns before the new text is in, so the view can be compared
        // only once this load is over. For the other answers the wait ends at once.
        QVERIFY(loaded(editor));
        QCOMPARE(readFile(path), onDisk);
        QCOMPARE(editor.textView()->toPlainText(), inEditor);
        // The edits count as unsaved only when the owner's text is still in the view and was not
        // written. After a reload the view holds the disk's text and is clean.
        QCOMPARE(editor.isDirty(), inEditor == QLatin1String("mine\n") && !saved);
    }

    // A link put where the open file, or a folder on its way, was (what a worker can do in
    // its own tree) must not carry the owner's save, even an answered one, into the file
    // of the owner's that it names. The owner's own link, rewritten, is still written.
    void overwriteGoesOnlyWhereTheFileWasOpened_data()
    {
        QTest::addColumn<QString>("swap"); // file, folder, folder without the file, none
        QTest::addColumn<bool>("openedThroughALink");
        QTest::addColumn<QStringList>("firstAlert");
        QTest::addColumn<bool>("saved");
        const QStringList changed{"Cancel", "Reload", "Overwrite"};
        const QStringList gone{"Save Anyway", "Cancel"};
        QTest::newRow("the file swapped for a link") << "file" << false << changed << false;
        QTest::newRow("its folder swapped for a link") << "folder" << false << changed << false;
        // Through the swapped folder the path now names nothing, so the editor takes the file for
        // deleted. Saving anyway would create a new file in the owner's folder, and this must be
        // refused as well.
        QTest::newRow("its folder swapped, the file not there") << "empty folder" << false << gone << false;
        QTest::newRow("opened through a link, swapped") << "file" << true << changed << false;
        // The one row that saves: the link still names the same file and only that file's content
        // changed, so an Overwrite goes through as it would for a plain file.
        QTest::newRow("opened through a link, rewritten") << "none" << true << changed << true;
    }
    void overwriteGoesOnlyWhereTheFileWasOpened()
    {
        QFETCH(QString, swap);
        QFETCH(bool, openedThroughALink);
        QFETCH(QStringList, firstAlert);
        QFETCH(bool, saved);
        const QString tree = TestHome::makeDir(QStringLiteral("editor-swap/") + QTest::currentDataTag());
        const QString owners = TestHome::makeDir(QStringLiteral("editor-swap-owner/") + QTest::currentDataTag());
        QVERIFY(QDir().mkpath(tree + "/src"));
        QVERIFY(!writeFile(tree + "/src/real.txt", "worker's\n").isEmpty());
        QVERIFY(!writeFile(owners + "/f.txt", "the owner's own\n").isEmpty());
        const QString path = tree + "/src/f.txt";
        if (openedThroughALink)
            QVERIFY(QFile::link(tree + "/src/real.txt", path));
        else
            QVERIFY(!writeFile(path, "worker's\n").isEmpty());
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        editor.textView()->setPlainText(QStringLiteral("typed by the owner\n"));

        if (swap == QLatin1String("file")) {
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(owners + "/f.txt", path));
        } else if (swap == QLatin1String("folder") || swap == QLatin1String("empty folder")) {
            // The real folder is moved aside and a link to the owner's folder takes its name. The
            // path stays the same as text, but src/f.txt now leads to another file.
            QVERIFY(QDir().rename(tree + "/src", tree + "/src-old"));
            if (swap == QLatin1String("empty folder"))
                QVERIFY(QFile::remove(owners + "/f.txt"));
            QVERIFY(QFile::link(owners, tree + "/src"));
        } else {
            rewriteInPlace(tree + "/src/real.txt", "WORKER'S\n");
        }
        ScriptedDialogPresenter presenter;
        // Three buttons are the question about a changed file, with Overwrite at 2; two are the
        // one about a deleted file, with Save Anyway at 0. Either way the owner says yes, so a
        // refusal cannot come from the answer.
        presenter.buttons = {firstAlert.size() == 3 ? 2 : 0}; // Overwrite, or Save Anyway
        QCOMPARE(editor.save(), saved);
        QCOMPARE(presenter.alerts.at(0).buttons, firstAlert);
        if (saved) {
            QCOMPARE(readFile(tree + "/src/real.txt"), QByteArray("typed by the owner\n"));
            QVERIFY(QFileInfo(path).isSymLink());
        } else {
            // The first alert is the question and the second reports the refusal after it was
            // answered. Its text has to name the folder the write would have ended up in, so the
            // owner can see where the path now leads.
            QCOMPARE(presenter.alerts.size(), 2);
            QCOMPARE(presenter.alerts.at(1).message, QStringLiteral("Couldn't save file"));
            QVERIFY2(presenter.alerts.at(1).informativeText.contains(owners),
                     qPrintable(presenter.alerts.at(1).informativeText));
            QVERIFY(editor.isDirty());
            QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("typed by the owner\n"));
        }
        // Checked for every row, the one that saves included. In the row where the owner's file
        // was removed, it must still be missing, which shows that the save did not create it.
        QCOMPARE(readFile(owners + "/f.txt"),
                 swap == QLatin1String("empty folder") ? QByteArray("<unreadable>") : QByteArray("the owner's own\n"));
    }

    // A tab without edits reloads on its own when the file changes: a link put in place
    // then shows the owner's file, and a save still goes nowhere but the file first read.
    void reloadedLinkIsNotSavedThrough()
    {
        const QString tree = TestHome::makeDir(QStringLiteral("editor-swap-reload"));
        const QString owners = TestHome::makeDir(QStringLiteral("editor-swap-reload-owner"));
        QVERIFY(!writeFile(owners + "/f.txt", "the owner's own\n").isEmpty());
        const QString path = writeFile(tree + "/f.txt", "worker's\n");
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(owners + "/f.txt", path));
        // Asks for the check directly, so the test does not depend on when a change notification
        // arrives. The reload it leads to is asynchronous and is waited for below.
        editor.checkDisk();
        QTRY_COMPARE_WITH_TIMEOUT(editor.textView()->toPlainText(), QStringLiteral("the owner's own\n"), 10000);
        QVERIFY(loaded(editor));
        editor.textView()->setPlainText(QStringLiteral("typed by the owner\n"));
        ScriptedDialogPresenter presenter;
        // Answers for up to two questions, Overwrite first. Only the last alert is looked at, so
        // the test leaves open how many questions come before the refusal.
        presenter.buttons = {2, 0};
        QVERIFY(!editor.save());
        QCOMPARE(presenter.alerts.last().message, QStringLiteral("Couldn't save file"));
        QCOMPARE(readFile(owners + "/f.txt"), QByteArray("the owner's own\n"));
        QVERIFY(editor.isDirty());
    }

    // The folder went away under the editor: nothing can be written, the owner is told
    // and the edits stay unsaved.
    void failedSaveShowsTheAlert()
    {
        ScriptedDialogPresenter presenter;
        presenter.buttons = {0}; // save anyway
        const QString dir = TestHome::makeDir(QStringLiteral("editor-gone"));
        const QString path = writeFile(dir + QStringLiteral("/f.txt"), "text");
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        editor.textView()->setPlainText(QStringLiteral("changed"));
        // Takes the file and its folder, so the save goes through two alerts: it first asks about
        // the deleted file, is told to save anyway, and then fails because there is no folder to
        // write into.
        QVERIFY(QDir(dir).removeRecursively());
        QVERIFY(!editor.save());
        QVERIFY(editor.isDirty());
        QCOMPARE(presenter.alerts.size(), 2);
        QCOMPARE(presenter.alerts.at(0).buttons, QStringList({"Save Anyway", "Cancel"}));
        QCOMPARE(presenter.alerts.at(1).message, QStringLiteral("Couldn't save file"));
        // A UTF-8 file's failure says what went wrong and nothing about encodings.
        QCOMPARE(presenter.alerts.at(1).informativeText, QStringLiteral("No such file or directory"));
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("changed"));
    }

    void binaryFilesAreNotEditable()
    {
        // The literal is split because E is a hex digit and would be drawn into the escape. The
        // length is given because of the zero bytes, which are also what makes the file binary.
        const QString path = fileWith(QStringLiteral("editor-bin"), QByteArray("\x7f" "ELF\0\0\1", 7), QStringLiteral("b.bin"));
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        QVERIFY(editor.loadFailed());
        QVERIFY(!editor.save());
        // The write-back without a dialog has to refuse as well. What the view holds is the
        // notice, and writing that out would replace the file's content with it.
        QVERIFY(!editor.writeBack());
        QCOMPARE(readFile(path), QByteArray("\x7f" "ELF\0\0\1", 7));
    }

    // Colours come with the content and follow edits; they never count as an edit.
    void colouringIsNoEdit()
    {
        const QString path = fileWith(QStringLiteral("editor-colour"), "int x = 1; // note\n", QStringLiteral("a.c"));
        QRVNFileEditor editor(path);
        int changes = 0;
        editor.onDirtyChange = [&] { ++changes; };
        QVERIFY(loaded(editor));
        FileEditorHighlighter *colours = editor.highlighter();
        const QColor keyword = colours->colourAt(0);
        // "int x = 1; " is 11 characters long, so the comment starts at 11 and position 12 is its
        // second slash. Position 0 is the start of the keyword.
        const QColor comment = colours->colourAt(12);
        QVERIFY(keyword.isValid());
        QVERIFY(comment.isValid());
        QVERIFY(keyword != comment);
        // The colours are kept as formats on each line's layout and not in the document's text
        // formats. This is why they leave no undo step and no dirty state behind.
        QCOMPARE(editor.textView()->document()->firstBlock().layout()->formats().isEmpty(), false);
        QVERIFY(!editor.textView()->document()->isUndoAvailable());
        QVERIFY(!editor.isDirty());

        // Typed text takes the colour before it until the deferred pass colours it anew.
        editor.textView()->moveCursor(QTextCursor::Start);
        // Puts the whole line into a comment. Position 3 is now the i of "int", which keeps its
        // keyword colour until the deferred pass has run, so the first check must come before the
        // event loop does.
        editor.textView()->insertPlainText(QStringLiteral("// "));
        QCOMPARE(changes, 1);
        QCOMPARE(colours->colourAt(3), keyword);
        QVERIFY(editor.rehighlightPending());
        QTRY_VERIFY(!editor.rehighlightPending());
        QCOMPARE(colours->colourAt(3), comment);
        QCOMPARE(changes, 1);
        // One undo takes back the typing, not a colouring.
        editor.textView()->undo();
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("int x = 1; // note\n"));
    }

    // Lines take their colours when they come into view, also far down a long file.
    void coloursFollowTheView()
    {
        QByteArray bytes;
        for (int i = 0; i < 3000; ++i)
            bytes += "int v" + QByteArray::number(i) + " = " + QByteArray::number(i) + "; // line\n";
        const QString path = fileWith(QStringLiteral("editor-long"), bytes, QStringLiteral("long.c"));
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        QTextDocument *document = editor.textView()->document();
        // The text ends in a line break, so the last block is empty and could never be coloured.
        // The block before it is the last line with code.
        const QTextBlock last = document->lastBlock().previous();
        QVERIFY(!document->firstBlock().layout()->formats().isEmpty());
        QVERIFY(last.layout()->formats().isEmpty());
        // Scrolling to the end brings the last line into view, and that alone has to get it
        // coloured, with no edit made. Before this it had no formats, though the first line
        // already did.
        editor.textView()->verticalScrollBar()->setValue(editor.textView()->verticalScrollBar()->maximum());
        QTRY_VERIFY(!last.layout()->formats().isEmpty());
        QVERIFY(!editor.isDirty());
        QVERIFY(!document->isUndoAvailable());
    }

    // A minified line keeps no colours: each would be a format its layout walks for every
    // wrapped row. The short line before it is coloured as ever.
    void longLinesStayPlain()
    {
        const QByteArray minified = "var a=" + QByteArray("1,").repeated(5000) + "2;";
        const QString path = fileWith(QStringLiteral("editor-minified"), "int x = 1; // one\n" + minified + "\n",
                                      QStringLiteral("m.c"));
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        QTextDocument *document = editor.textView()->document();
        const QTextBlock first = document->firstBlock();
        const QTextBlock minifiedLine = first.next();
        // "var a=" has 6 characters, the repeated part 10000 and "2;" another 2, so the line holds
        // 10008. The block's length counts the separator too, hence the one taken off.
        QCOMPARE(minifiedLine.length() - 1, minified.size());
        QVERIFY(minifiedLine.length() - 1 > FileEditorHighlighter::kMaxColouredLine);
        QVERIFY(!first.layout()->formats().isEmpty());
        // The highlighter still knows a colour for the long line; only its layout gets no formats.
        // The plain look is therefore a matter of drawing, and the lines after it can be coloured
        // as usual.
        QVERIFY(editor.highlighter()->colourAt(minifiedLine.position()).isValid());
        QVERIFY(minifiedLine.layout()->formats().isEmpty());
        // Nor after an edit in it.
        QTextCursor cursor(minifiedLine);
        cursor.insertText(QStringLiteral("int "));
        QVERIFY(editor.rehighlightPending());
        QTRY_VERIFY(!editor.rehighlightPending());
        QVERIFY(document->firstBlock().next().layout()->formats().isEmpty());
        QVERIFY(!document->firstBlock().layout()->formats().isEmpty());
    }

    // Nor are a long line's search matches painted one by one: a short query on it would
    // add a run per match to a layout that is already slow. Other lines' matches, and the
    // current match, still show.
    void longLinesShowOnlyTheCurrentMatch()
    {
        const QByteArray minified = "var a=" + QByteArray("1,").repeated(6000) + "2;";
        const QString path = fileWith(QStringLiteral("editor-minified-search"), minified + "\nint a1 = 1;\n",
                                      QStringLiteral("m.js"));
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        editor.showSearch();
        editor.searchField()->setText(QStringLiteral("1"));
        // The long line has 6000 matches and "int a1 = 1;" has two more. All of them are found and
        // can be stepped through, whatever is drawn.
        QCOMPARE(editor.searchMatches().size(), 6002);
        const QList<QTextEdit::ExtraSelection> drawn = editor.textView()->extraSelections();
        // At most the two matches on the short line and the current match. The current one is on
        // the long line here and is drawn last, as in any other search.
        QVERIFY2(drawn.size() <= 3, qPrintable(QString::number(drawn.size())));
        QCOMPARE(drawn.last().cursor.selectionStart(), editor.searchMatches().at(editor.currentMatch()).start);
    }

    // The tab closed before its file was read: the late answer finds no editor.
    void closedWhileLoading()
    {
        // Lines of 1 KiB: one line of the whole MiB would not be shown at all.
        const QString path = fileWith(QStringLiteral("editor-closed"), QByteArray(QByteArray(1023, 'x') + '\n').repeated(1024));
        // On the heap so that it can be deleted at a chosen moment, while the load is still
        // pending. The wait after the deletion runs the event loop, so an answer that comes late
        // would be delivered during it.
        auto *editor = new QRVNFileEditor(path);
        QVERIFY(editor->isLoading());
        delete editor;
        QTest::qWait(200);
        QRVNFileEditor again(path);
        QVERIFY(loaded(again));
        // 1024 lines of 1024 bytes, breaks included, make 1 << 20 characters. The document counts
        // one more for the separator that ends its last block.
        QCOMPARE(again.textView()->document()->characterCount(), (1 << 20) + 1);
    }

    void fontSize_data()
    {
        QTest::addColumn<double>("size");
        QTest::addColumn<double>("gutter");
        QTest::newRow("default") << 13.0 << 11.0;
        QTest::newRow("large") << 20.0 << 18.0;
        // The gutter's font is two smaller than the text's, 13 giving 11 and 20 giving 18. Here 8
        // would give 6, which is raised to the minimum of 9.
        QTest::newRow("small gutter stops at 9") << 8.0 << 9.0;
    }
    void fontSize()
    {
        QFETCH(double, size);
        QFETCH(double, gutter);
        const QString path = fileWith(QStringLiteral("editor-font"), "x\n");
        QRVNFileEditor editor(path);
        QVERIFY(loaded(editor));
        editor.fontSize = size;
        editor.applyFontSize();
        QCOMPARE(editor.textView()->font().pixelSize(), int(size));
        QCOMPARE(editor.gutter()->fontSize(), gutter);
        QVERIFY(!editor.isDirty());
        QVERIFY(!editor.textView()->document()->isUndoAvailable());
    }

    void search_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("steps"); // next, prev
        // The label counts from one, while the current match is an index from zero: "3/3" goes
        // with 2. With no match the index is -1, and the label is empty only when the query is.
        QTest::addColumn<QString>("count");
        QTest::addColumn<int>("current");
        QTest::newRow("empty query") << "abc" << "" << QStringList() << "" << -1;
        QTest::newRow("no match") << "abc" << "zz" << QStringList() << "No results" << -1;
        // The three spellings all match, so the search ignores case. The first match becomes
        // current as soon as the query is entered, without a step.
        QTest::newRow("first match current at once") << "Foo foo FOO" << "foo" << QStringList() << "1/3" << 0;
        QTest::newRow("next twice") << "Foo foo FOO" << "foo" << QStringList{"next", "next"} << "3/3" << 2;
        QTest::newRow("next wraps to the first") << "Foo foo FOO" << "foo" << QStringList{"next", "next", "next"} << "1/3" << 0;
        QTest::newRow("previous from the first is the last") << "Foo foo FOO" << "foo" << QStringList{"prev"} << "3/3" << 2;
        QTest::newRow("one match stays") << "a needle b" << "needle" << QStringList{"next", "prev", "prev"} << "1/1" << 0;
        // After a match the search goes on behind it: "aa" is found at 0 and 2 in "aaaa", but not
        // at 1, which gives two matches and not three.
        QTest::newRow("matches do not overlap") << "aaaa" << "aa" << QStringList() << "1/2" << 0;
    }
    void search()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QStringList, steps);
        QFETCH(QString, count);
        QFETCH(int, current);
        const QString path = fileWith(QStringLiteral("editor-search"), text.toUtf8());
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        editor.showSearch();
        QVERIFY(editor.searchVisible());
        QCOMPARE(editor.searchBar()->height(), 30);
        // Setting the text searches at once. The steps and checks below follow without running the
        // event loop, so a search put off by a timer would break them.
        editor.searchField()->setText(query);
        for (const QString &step : steps)
            step == QLatin1String("next") ? editor.searchNext() : editor.searchPrev();
        QCOMPARE(editor.matchCountLabel()->text(), count);
        QCOMPARE(editor.currentMatch(), current);
        const QList<QTextEdit::ExtraSelection> drawn = editor.textView()->extraSelections();
        if (current >= 0) {
            // Every match at 25 %, the current one once more at 60 % on top.
            QCOMPARE(drawn.size(), editor.searchMatches().size() + 1);
            // The current match has to be last in the list, because later selections are painted
            // over earlier ones and its stronger colour would otherwise be covered.
            QCOMPARE(drawn.last().cursor.selectionStart(), editor.searchMatches().at(current).start);
            QCOMPARE(drawn.last().format.background().color().alphaF(), 0.6f);
        } else {
            QVERIFY(drawn.isEmpty());
        }
        QVERIFY(!editor.isDirty());
        // Closing the bar has to clear the result as well as hide it: the marks, the current index
        // and the label. The height goes to zero so that the bar takes no room from the text.
        editor.hideSearch();
        QVERIFY(editor.textView()->extraSelections().isEmpty());
        QCOMPARE(editor.currentMatch(), -1);
        QCOMPARE(editor.matchCountLabel()->text(), QString());
        QCOMPARE(editor.searchBar()->height(), 0);
    }

    // The find bar opened over a selection looks for it; keys work in notices too.
    void findKeysAndSelection()
    {
        const QString path = fileWith(QStringLiteral("editor-keys"), "alpha beta alpha\n");
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        QTextCursor selection = editor.textView()->textCursor();
        selection.setPosition(0);
        selection.setPosition(5, QTextCursor::KeepAnchor);
        editor.textView()->setTextCursor(selection);
        // Opening the bar copies the selected text into the field and searches for it. The
        // selection covers the first "alpha", so the count starts at the first of two.
        QTest::keyClick(editor.textView(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(editor.searchVisible());
        QCOMPARE(editor.searchField()->text(), QStringLiteral("alpha"));
        QCOMPARE(editor.matchCountLabel()->text(), QStringLiteral("1/2"));
        // The caret stays where the owner left it.
        QCOMPARE(editor.textView()->textCursor().selectedText(), QStringLiteral("alpha"));
        QTest::keyClick(editor.searchField(), Qt::Key_Return);
        QCOMPARE(editor.matchCountLabel()->text(), QStringLiteral("2/2"));
        QTest::keyClick(editor.searchField(), Qt::Key_Escape);
        QVERIFY(!editor.searchVisible());

        typeAtEnd(editor, QStringLiteral("x"));
        QTest::keyClick(editor.textView(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(!editor.isDirty());
        QCOMPARE(readFile(path), QByteArray("alpha beta alpha\nx"));
        // Plain Ctrl+S saves too, as in any Linux editor.
        typeAtEnd(editor, QStringLiteral("y"));
        QTest::keyClick(editor.textView(), Qt::Key_S, Qt::ControlModifier);
        QVERIFY(!editor.isDirty());
        QCOMPARE(readFile(path), QByteArray("alpha beta alpha\nxy"));

        // A host editor that has been given no content yet and still shows its placeholder. The
        // save key must do no harm in that state, and the find key has to open the bar.
        QRVNFileEditor host(QStringLiteral("/srv/a.txt"), QStringLiteral("box"));
        host.show();
        QTest::keyClick(host.textView(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
        QTest::keyClick(host.textView(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(host.searchVisible());
    }

    // Edits do not search again; matches that the text no longer reaches are dropped.
    void matchesPastTheEndAreDropped()
    {
        const QString path = fileWith(QStringLiteral("editor-f7"), "one two one two one\n");
        QRVNFileEditor editor(path);
        QVERIFY(shownAndLoaded(editor));
        editor.showSearch();
        editor.searchField()->setText(QStringLiteral("one"));
        editor.searchNext();
        editor.searchNext();
        QCOMPARE(editor.matchCountLabel()->text(), QStringLiteral("3/3"));
        // The matches were at 0, 8 and 16. The new text is seven characters long, so the last two
        // lie past its end, and the current one is among them.
        editor.textView()->setPlainText(QStringLiteral("one two"));
        // The matches are looked at only after the deferred pass that follows the edit, so they
        // may be out of date until it has run.
        QTRY_VERIFY(!editor.rehighlightPending());
        QCOMPARE(editor.searchMatches(), QList<QRVNFileEditor::Match>({{0, 3}}));
        // The current match was the third and no longer exists, so the index has to move to one
        // that does. Left at 2, it would point past the end of the list.
        QCOMPARE(editor.currentMatch(), 0);
        QCOMPARE(editor.matchCountLabel()->text(), QStringLiteral("1/1"));
        QCOMPARE(matchTexts(editor), QStringList({"one", "one"}));
        editor.searchNext();
        QCOMPARE(editor.currentMatch(), 0);
    }

    void hostTexts_data()
    {
        QTest::addColumn<bool>("hasText");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("truncated");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("failed");
        QTest::newRow("text") << true << "int main;" << qint64(9) << false << false
                              << "int main;" << false;
        // The é is one character but two bytes in UTF-8. The note compares with the file's size in
        // bytes, so it has to say 2 and not 1.
        QTest::newRow("truncated counts the UTF-8 bytes received")
            << true << "é" << qint64(5000) << true << false
            << "é\n\n… (read-only preview: the first 2 of 5000 bytes)" << false;
        QTest::newRow("binary") << false << "" << qint64(100) << false << true
                                << "Binary file on the host (100 bytes) — not shown." << true;
        // No text and not marked as binary either: the bytes came but could not be decoded. The
        // two cases have notices of their own, and only the binary one mentions the size.
        QTest::newRow("undecodable") << false << "" << qint64(100) << false << false
                                     << "Can't decode this file as text." << true;
        // The content is truncated as well, but the line limit is what decides: a notice replaces
        // the preview, and the load counts as failed.
        QTest::newRow("a line over 64 Ki characters")
            << true << QString("a\n" + QString(70000, QLatin1Char('x'))) << qint64(2000000) << true << false
            << "Long line (line 2 holds 70000 characters) — files with a line over 65536 characters are not opened."
            << true;
    }
    // The second constructor argument names the host. The test hands over the answer itself, so no
    // connection is involved, and what the editor does with each kind of answer can be checked at
    // once.
    void hostTexts()
    {
        QFETCH(bool, hasText);
        QFETCH(QString, text);
        QFETCH(qint64, size);
        QFETCH(bool, truncated);
        QFETCH(bool, binary);
        QFETCH(QString, shown);
        QFETCH(bool, failed);
        QRVNFileEditor editor(QStringLiteral("/srv/app/main.c"), QStringLiteral("box"));
        QVERIFY(editor.isReadOnly());
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("Loading from box…"));
        // The fields are the text if there is one, the file's full size on the host, and the
        // truncated and binary marks. A missing text is passed as an empty optional, which is
        // different from an empty text.
        editor.showHostContent({hasText ? std::optional<QString>(text) : std::nullopt, size, truncated, binary});
        QCOMPARE(editor.textView()->toPlainText(), shown);
        QCOMPARE(editor.loadFailed(), failed);
        QVERIFY(editor.textView()->isReadOnly());
        // Colours are there only when the host's text is shown. A notice is not code and stays
        // without them.
        QCOMPARE(editor.highlighter()->colourAt(0).isValid(), !failed);
        QVERIFY(!editor.isDirty());
        // Typed keys must leave the view as it is, also when it shows real text, as there is no
        // way to write a host's file back from here: the save below returns false.
        QTest::keyClicks(editor.textView(), QStringLiteral("typed"));
        QCOMPARE(editor.textView()->toPlainText(), shown);
        QVERIFY(!editor.save());
        // An error that comes after the content replaces it and counts as a failed load. It does
        // so also for rows whose text was shown without trouble before.
        editor.showHostError(QStringLiteral("not connected to the host"));
        QCOMPARE(editor.textView()->toPlainText(), QStringLiteral("Can't read this file on the host: not connected to the host"));
        QVERIFY(editor.loadFailed());
        QVERIFY(!editor.save());
    }
};

QRVN_TEST(FileEditorTest)
} // namespace TestFile_FileEditorTest

#include "FileEditorTest.moc"
