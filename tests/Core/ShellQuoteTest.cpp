/*
 * Checks that quoted words reach a POSIX shell unchanged, first against exact expected strings and
 * then by having /bin/sh print the words back.
 */
#include "ShellQuote.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

namespace TestFile_ShellQuoteTest {
class ShellQuoteTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void word_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "codex" << "'codex'";
        QTest::newRow("empty") << "" << "''";
        // Nothing can escape an apostrophe inside single quotes, so each one closes the quotes,
        // adds \' and opens them again.
        QTest::newRow("apostrophe") << "O'Brien" << "'O'\\''Brien'";
        QTest::newRow("only apostrophes") << "''" << "''\\'''\\'''";
        QTest::newRow("expansions stay text") << "$HOME `id` $(id) *" << "'$HOME `id` $(id) *'";
    }
    void word()
    {
        QFETCH(QString, text);
        QFETCH(QString, quoted);
        QCOMPARE(ShellQuote::word(text), quoted);
    }

    // What a real shell makes of the words: exactly the texts, nothing run or expanded.
    void realShellReadsTheWordsBack()
    {
        const QStringList texts{"O'Neil's \"home\"", "a\nb\tc", "$(touch /tmp/x) `id` ${HOME}",
                                "\\'\\", "", "; rm -rf ~ #", "é – 漢字"};
        QProcess sh;
        // Each word is printed with a NUL after it, since the texts contain line feeds but no
        // shell argument can contain a NUL.
        sh.start("/bin/sh", {"-c", "for w in " + ShellQuote::words(texts)
                                       + "; do printf '%s\\0' \"$w\"; done"});
        QVERIFY(sh.waitForFinished(30000));
        QCOMPARE(sh.exitCode(), 0);
        QList<QByteArray> got = sh.readAllStandardOutput().split('\0');
        // The final NUL leaves one empty piece after the split; removing it keeps the count right,
        // as the texts hold an empty word too.
        QCOMPARE(got.takeLast(), QByteArray());
        QStringList decoded;
        for (const QByteArray &bytes : got)
            decoded.append(QString::fromUtf8(bytes));
        QCOMPARE(decoded, texts);
    }
};

QRVN_TEST(ShellQuoteTest)
} // namespace TestFile_ShellQuoteTest

#include "ShellQuoteTest.moc"
