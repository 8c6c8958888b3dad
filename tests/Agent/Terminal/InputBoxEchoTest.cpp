/*
 * Checks how typed text is recognised again on a terminal screen that may have wrapped it. A
 * snapshot splits the screen into the input box and the history above it, a needle holds probes
 * from both ends of the typed text, and occurrences counts a probe in either part. Both sides have
 * their white space squeezed out first, which is why a line break in the middle of a word does no
 * harm. The functions are called on plain strings, so no terminal or event loop is involved.
 */
#include "Agent/Terminal/InputBoxEcho.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_InputBoxEchoTest {
namespace {
// Builds a row of horizontal box-drawing characters. Ten are enough to count as a rule and nine
// are not, as the rows below show, so the default of 40 is well clear of the limit.
QString rule(int n = 40)
{
    return QString(n, QChar(0x2500));
}
}

class InputBoxEchoTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void snapshotFindsTheBoxBetweenTheLastTwoRules_data()
    {
        // Rows without a box leave the last two columns empty, because the test doesn't look at
        // them then.
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("hasBox");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("history");

        // The prompt marker stays part of the box. The hint row under the lower rule belongs to
        // neither the box nor the history.
        QTest::newRow("box with history and hints")
            << "> earlier question\nanswer text\n" + rule() + QString::fromUtf8("\n\xe2\x9d\xaf hello world\n") + rule()
                   + "\n  ? for shortcuts"
            << true << QString::fromUtf8("\xe2\x9d\xafhelloworld") << ">earlierquestionanswertext";
        // The break falls inside "text", and the second row is indented. With all white space
        // gone, "te" and "xt" join up again.
        QTest::newRow("wrapped text squeezes to one string")
            << rule() + "\n> a long line of te\n  xt that wraps\n" + rule() << true << ">alonglineoftextthatwraps"
            << QString();
        // Of four rules, the third and fourth enclose the box. The earlier ones are no longer
        // borders and stay in the history as ordinary characters.
        QTest::newRow("last two rules win") << rule() + "\nold\n" + rule() + "\nmiddle\n" + rule() + "\nnew\n" + rule()
                                            << true << "new" << rule() + "old" + rule() + "middle";
        // A single rule has no partner, so there is no box, even though a prompt marker follows
        // it.
        QTest::newRow("one rule only") << "text\n" + rule() + "\n> x" << false << QString() << QString();
        QTest::newRow("rules of nine") << rule(9) + "\n> x\n" + rule(9) << false << QString() << QString();
        // A table border: more than one other character per ten rules is no rule row.
        QTest::newRow("table border") << QString::fromUtf8("\xe2\x94\x8c") + rule(9) + QString::fromUtf8("\xe2\x94\xac")
                                             + rule(9) + QString::fromUtf8("\xe2\x94\x90\n> x\n") + rule()
                                      << false << QString() << QString();
        // Ten rules and one corner are just within the limit of one other character per ten rules.
        // The table border above has three others for eighteen rules, so only one real rule is
        // left on that screen and no box is found.
        QTest::newRow("ten rules and one other") << QString::fromUtf8("\xe2\x95\xad") + rule(10) + "\n> x\n" + rule()
                                                 << true << ">x" << QString();
        // An empty box is still a box: the result holds empty strings and differs from the missing
        // result of the rows without two rules.
        QTest::newRow("empty box") << rule() + "\n" + rule() << true << QString() << QString();
    }

    void snapshotFindsTheBoxBetweenTheLastTwoRules()
    {
        QFETCH(QString, screen);
        QFETCH(bool, hasBox);
        QFETCH(QString, box);
        QFETCH(QString, history);
        const std::optional<InputBoxEcho::Snapshot> snap = InputBoxEcho::snapshot(screen);
        // Compared before the contents, so a wrong absence fails here and the snapshot is only
        // read when there is one.
        QCOMPARE(snap.has_value(), hasBox);
        if (snap) {
            QCOMPARE(snap->box, box);
            QCOMPARE(snap->history, history);
        }
    }

    void needles()
    {
        // Text made of white space alone, the Unicode line separator included, leaves nothing to
        // search for, so no needle is made.
        QVERIFY(!InputBoxEcho::Needle::make(" \n\t \u2028").has_value());
        const QString thirty = "abcdefghijklmnopqrstuvwxyz0123";
        // Thirty characters remain after the blank and the line feed are dropped. The head is the
        // first 24, "a" to "x", the tail the last 24, "g" to "3", so the two overlap by 18.
        const auto needle = InputBoxEcho::Needle::make("abc def\nghijklmnopqrstuvwxyz0123");
        QVERIFY(needle);
        QCOMPARE(needle->head, thirty.left(24));
        QCOMPARE(needle->tail, thirty.right(24));
        // Seven characters are fewer than 24, so head and tail are both the whole text.
        const auto shortNeedle = InputBoxEcho::Needle::make("  hi there ");
        QCOMPARE(shortNeedle->head, QString("hithere"));
        QCOMPARE(shortNeedle->tail, QString("hithere"));
        // Characters, not code units: an emoji with its modifier is one and is never cut.
        const QString thumbs = QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd");
        // The text has 31 characters. The head takes 24 of them, the emoji and 23 letters, which
        // is 27 UTF-16 code units; a cut after 24 units would give only 20 letters.
        const auto emoji = InputBoxEcho::Needle::make(thumbs + QString(30, 'x'));
        QCOMPARE(emoji->head, thumbs + QString(23, 'x'));
        QCOMPARE(emoji->tail, QString(24, 'x'));
    }

    void squeezeAndOccurrences()
    {
        // Besides blanks, tabs and line ends, the no-break space and the Unicode paragraph
        // separator are removed as well.
        QCOMPARE(InputBoxEcho::squeeze(QString::fromUtf8("a b\tc\r\nd\u00a0e\u2029f")), QString("abcdef"));
        // Matches don't overlap: the search goes on behind each hit, so "aaaa" holds "aa" twice,
        // not three times.
        QCOMPARE(InputBoxEcho::occurrences("aa", "aaaa"), 2);
        QCOMPARE(InputBoxEcho::occurrences("aa", "aaa"), 1);
        // An empty probe counts as not found, rather than as matching at every position.
        QCOMPARE(InputBoxEcho::occurrences("", "abc"), 0);
        QCOMPARE(InputBoxEcho::occurrences("x", ""), 0);
        // A probe cut from the text still matches it after the box wrapped it.
        const auto needle = InputBoxEcho::Needle::make("please summarise the release notes for me");
        // The box is wrapped inside "release". The head, "pleasesummarisethereleas", and the tail,
        // "risethereleasenotesforme", both run across that break, so either would miss if only the
        // ends of rows were trimmed.
        const auto snap = InputBoxEcho::snapshot(rule() + "\n> please summarise the rel\n  ease notes for me\n" + rule());
        QCOMPARE(InputBoxEcho::occurrences(needle->head, snap->box), 1);
        QCOMPARE(InputBoxEcho::occurrences(needle->tail, snap->box), 1);
    }

    // Echo is compared in composed form and by whole characters: a text typed with a
    // combining accent matches the composed letter an agent draws, and a probe never
    // matches part of a character (an emoji without its skin tone, a letter without its
    // accent).
    void occurrencesByComposedCharacters_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("drawn");
        QTest::addColumn<int>("count");
        const QString thumbs = QString::fromUtf8("\xf0\x9f\x91\x8d");
        const QString tone = QString::fromUtf8("\xf0\x9f\x8f\xbd");
        // Three emoji held together by two zero-width joiners: five code points that count as one
        // character.
        const QString family = QString::fromUtf8("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7");
        QTest::newRow("decomposed typed, composed drawn") << QString("caf") + "e\u0301" << QString("> caf\u00e9") << 1;
        QTest::newRow("composed typed, decomposed drawn") << QString("caf\u00e9") << QString("> caf") + "e\u0301" << 1;
        // In code units "cafe" is a prefix of the drawn text, because the accent follows as a
        // separate combining mark. The count must still be zero, since the last drawn character is
        // the accented letter.
        QTest::newRow("letter is not its accented form") << QString("cafe") << QString("> caf") + "e\u0301" << 0;
        QTest::newRow("skin-toned emoji") << thumbs + tone << "> " + thumbs + tone << 1;
        // The same rule for emoji: the drawn character begins with the bare thumb but includes the
        // tone, so a plain search would find a false match.
        QTest::newRow("emoji is not its toned form") << "x" + thumbs << "> x" + thumbs + tone << 0;
        QTest::newRow("zwj family whole") << family + " ok" << "> " + family + " ok" << 1;
        QTest::newRow("mixed text") << thumbs + tone + " " + family + " e\u0301 \u51fd\u6570"
                                    << "> " + thumbs + tone + " " + family + " \u00e9 \u51fd\u6570" << 1;
    }
    void occurrencesByComposedCharacters()
    {
        QFETCH(QString, typed);
        QFETCH(QString, drawn);
        QFETCH(int, count);
        const auto needle = InputBoxEcho::Needle::make(typed);
        QVERIFY(needle);
        const auto snap = InputBoxEcho::snapshot(rule() + "\n" + drawn + "\n" + rule());
        QVERIFY(snap);
        // For short texts head and tail are the same string, so adding the two counts would double
        // them; the larger one is the number of echoes.
        QCOMPARE(std::max(InputBoxEcho::occurrences(needle->head, snap->box),
                          InputBoxEcho::occurrences(needle->tail, snap->box)),
                 count);
    }

    // A tool that draws its input as a line opened by a marker: the last such line (and
    // its wrapped continuation) is the box, everything above is history.
    void lineSnapshot_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("hasBox");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("history");
        // The placeholder text of an empty input line is returned as box content like typed text.
        // The blank row ends the box, which keeps the shortcuts hint out of it.
        QTest::newRow("empty input line") << "banner\n\n\u203A Ask Codex to do anything\n\n  ? for shortcuts" << true
                                          << "\u203AAskCodextodoanything" << "banner";
        // The indented row directly below the marker row continues the input; the model row comes
        // after a blank one and is left out.
        QTest::newRow("typed, wrapped") << "banner\n\n\u203A a long line of te\n  xt that wraps\n\n  model \u00b7 /p"
                                        << true << "\u203Aalonglineoftextthatwraps" << "banner";
        // A sent message is drawn with the same marker, so only the last such line is the box.
        // With nothing typed, the box is the marker alone, and the sent text counts as history.
        QTest::newRow("sent message above the line") << "\u203A hello\n\n\u2022 Working\n\n\u203A \n\n  status" << true
                                                     << "\u203A" << "\u203Ahello\u2022Working";
        // The menu row opens with a plain ">", not with the marker handed to lineSnapshot, so it
        // is not taken for an input line.
        QTest::newRow("no input line") << "Sign in with ChatGPT\n> 1. Continue" << false << QString() << QString();
    }
    void lineSnapshot()
    {
        QFETCH(QString, screen);
        QFETCH(bool, hasBox);
        QFETCH(QString, box);
        QFETCH(QString, history);
        const auto snap = InputBoxEcho::lineSnapshot(screen, QStringLiteral("\u203A"));
        QCOMPARE(snap.has_value(), hasBox);
        if (snap) {
            QCOMPARE(snap->box, box);
            QCOMPARE(snap->history, history);
        }
    }
};

QRVN_TEST(InputBoxEchoTest)
} // namespace TestFile_InputBoxEchoTest

#include "InputBoxEchoTest.moc"
