/*
 * Checks the syntax highlighter by writing its colour runs back into the text as marked strings,
 * which are compared with expected ones. Data rows drive the first two tests: one goes through the
 * whole highlight call and checks the marking and the run layout, the other colours code after a
 * very long line and probes single positions. The last test calls the code and Markdown passes
 * directly on part of a text. Wherever marked text is compared, the runs come from the highlighter
 * and the expected string spells out both colours and run borders.
 */
#include "QRVNSyntaxHighlighter.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QtTest>

namespace TestFile_SyntaxHighlighterTest {
namespace {
// The coloured text in one line: a stretch in a token colour as a letter and «...»
// (k keyword, s string, n number, c comment, t type, w white); base text as it is.
QString marked(const QString &text, const QList<QRVNSyntaxHighlighter::Run> &runs)
{
    const QList<std::pair<QColor, QChar>> letters{
        {Theme::accent(), QLatin1Char('k')}, {Theme::green(), QLatin1Char('s')}, {Theme::yellow(), QLatin1Char('n')},
        {Theme::text3(), QLatin1Char('c')},  {Theme::cyan(), QLatin1Char('t')},  {QColor(Qt::white), QLatin1Char('w')},
    };
    // Two neighbouring runs of one token colour would come out as two marks, so the comparison
    // also fails when a coloured stretch is split. A split in base text leaves no trace here.
    QString out;
    for (const QRVNSyntaxHighlighter::Run &run : runs) {
        const QString piece = text.mid(run.start, run.length);
        if (run.colour == Theme::text1()) {
            out += piece;
            continue;
        }
        // A colour missing from the list shows as "?«...»", which no expected string holds, so it
        // fails visibly instead of passing for base text.
        QChar letter = QLatin1Char('?');
        for (const auto &[colour, name] : letters) {
            if (colour == run.colour)
                letter = name;
        }
        out += letter + QStringLiteral("«") + piece + QStringLiteral("»");
    }
    return out;
}
}

class SyntaxHighlighterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void colours_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("coloured");
        QTest::newRow("Makefile is plain") << "src/Makefile" << "int x = 1; // y" << "int x = 1; // y";
        QTest::newRow("notes.txt is plain") << "notes.txt" << "return \"x\"" << "return \"x\"";
        QTest::newRow("a.MD is Markdown") << "/p/a.MD" << "**b**" << "w«**b**»";
        QTest::newRow("empty text") << "a.swift" << "" << "";
        // Where passes overlap, the string colour wins over the comment colour: the comment starts
        // at the slashes inside the quotes, yet the whole literal stays a string and only "; y = "
        // and the last ";" turn grey. The 2 keeps its number colour, and z on the next line is
        // plain again.
        QTest::newRow("two slashes in a C string grey the rest of the line")
            << "a.c" << "s = \"http://x\"; y = 2;\nz" << "s = s«\"http://x\"»c«; y = »n«2»c«;»\nz";
        QTest::newRow("a number sign in a Python string greys the rest of the line")
            << "a.py" << "a = \"#x\" + 'y' # 3" << "a = s«\"#x\"»c« + »s«'y'»c« # »n«3»";
        QTest::newRow("keyword and number inside a comment and a string")
            << "a.swift" << "// return 5\n\"if 7\"" << "c«// »k«return»c« »n«5»\ns«\"»k«if»s« »n«7»s«\"»";
        QTest::newRow("block comment over lines, then code")
            << "a.go" << "/* a\nb */ func" << "c«/* a\nb */» k«func»";
        QTest::newRow("no keywords in C++") << "a.cpp" << "return 1; class Foo" << "return n«1»; class t«Foo»";
        QTest::newRow("no keywords in YAML") << "a.yml" << "if: true # x" << "if: true c«# x»";
        // A type may follow the colon directly or after one space. Baz stands after two spaces and
        // stays plain.
        QTest::newRow("JSON: strings, keywords, types after a colon with and without a space")
            << "a.json" << "{\"a\": Foo, \"b\":Bar, \"c\":  Baz, \"d\": null}"
            << "{s«\"a\"»: t«Foo», s«\"b\"»:t«Bar», s«\"c\"»:  Baz, s«\"d\"»: k«null»}";
        QTest::newRow("Swift types after class, as and a colon")
            << "a.swift" << "class Foo: Bar { let x = y as Baz }"
            << "k«class» t«Foo»: t«Bar» { k«let» x = y k«as» t«Baz» }";
        QTest::newRow("TypeScript has no keyword as, the type still counts")
            << "a.tsx" << "x as Foo; 'q'" << "x as t«Foo»; s«'q'»";
        QTest::newRow("single quotes are no string in Rust") << "a.rs" << "let c = 'a';" << "k«let» c = 'a';";
        QTest::newRow("escaped quote stays in the string; a string ends at the line")
            << "a.sh" << "echo \"a\\\"b\" \"open\nfi" << "k«echo» s«\"a\\\"b\"» \"open\nk«fi»";
        QTest::newRow("numbers with fraction and exponent; no number inside a word")
            << "a.rb" << "x = 1.5e+3 + v2 + é7" << "x = n«1.5e+3» + v2 + é7";
        // The heading takes its whole line, so *x* inside it gets no emphasis colour. Underscores
        // within a word and a star with a space before it open or close nothing.
        QTest::newRow("Markdown emphasis, list, quote and heading")
            << "README.md" << "# Title *x*\n  - item **b**\n> quote\n1. _it_ snake_case_name *not * here"
            << "k«# Title *x*»\nk«  -» item w«**b**»\nc«>» quote\nk«1.» w«_it_» snake_case_name *not * here";
        QTest::newRow("Markdown link: target only; a web address also through the bare-address pass")
            << "a.md" << "[a](b.md) [site](https://x.y) see http://z.q."
            << "[a](t«b.md») [site](t«https://x.y)» see t«http://z.q.»";
        QTest::newRow("Markdown inline code and a closed fence")
            << "a.md" << "use `x*y*z` here\n```swift\nlet *a* = 1\n```\nafter"
            << "use s«`x*y*z`» here\ns«```swift\nlet *a* = 1\n```»\nafter";
        QTest::newRow("Markdown fence without a closing fence is not coloured")
            << "a.md" << "~~~\ncode **b**\n" << "~~~\ncode w«**b**»\n";
        // The bare t before "k«</a>»" is the link's own text, not a type mark.
        QTest::newRow("markup: tags, attribute values with their quotes, comments")
            << "a.html" << "<a href=\"x\" id='y'>t</a><!-- <b> -->"
            << "k«<a href=»s«\"x\"»k« id=»s«'y'»k«>»tk«</a>»c«<!-- <b> -->»";
        QTest::newRow("XML across lines") << "a.xml" << "<?x?>\n<r\n>" << "<?x?>\n<r\n>";
    }
    void colours()
    {
        QFETCH(QString, path);
        QFETCH(QString, text);
        QFETCH(QString, coloured);
        const QRVNSyntaxHighlighter::Highlighted result = QRVNSyntaxHighlighter::highlight(text, path, 12);
        QCOMPARE(marked(text, result.runs), coloured);
        // Runs must tile the text: each starts where the one before ended, and together they reach
        // its end. For empty text the sum stays 0.
        qsizetype next = 0;
        for (const QRVNSyntaxHighlighter::Run &run : result.runs) {
            QCOMPARE(run.start, next);
            next += run.length;
        }
        QCOMPARE(next, text.size());
        // The requested font may not carry the fixed-pitch flag itself, so the font it resolves to
        // on this machine counts too.
        QVERIFY(result.font.fixedPitch() || QFontInfo(result.font).fixedPitch());
    }

    // A worker can write a line the regular-expression engine gives up on; the lines
    // after it keep their strings and numbers.
    void theRestStaysColouredAfterAHostileLine_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QChar>("quote");
        QTest::newRow("a long run of digits before a letter")
            << "a.c" << QString(5000, QLatin1Char('1')) + u'a' << QChar(u'"');
        QTest::newRow("an open string of escaped quotes")
            << "a.js" << QLatin1Char('"') + QStringLiteral("\\\"").repeated(30000) << QChar(u'"');
        QTest::newRow("an open single-quoted string")
            << "a.py" << QLatin1Char('\'') + QString(65000, QLatin1Char('a')) << QChar(u'\'');
        QTest::newRow("an open double-quoted string")
            << "a.go" << QLatin1Char('"') + QString(65000, QLatin1Char('a')) << QChar(u'"');
    }
    void theRestStaysColouredAfterAHostileLine()
    {
        QFETCH(QString, path);
        QFETCH(QString, line);
        QFETCH(QChar, quote);
        const QString text = line + QStringLiteral("\nx = ") + quote + QStringLiteral("ok") + quote + QStringLiteral(" + 42");
        QRVNSyntaxHighlighter::ColouredText code(text);
        QRVNSyntaxHighlighter::highlightCode(code, 0, text.size(), QRVNSyntaxHighlighter::detectLanguage(path));
        // "\nx = " is five characters long, so line.size() + 5 is the opening quote of "ok". The
        // last character of the text is the 2 of 42.
        QCOMPARE(code.colourAt(line.size() + 5), Theme::green());
        QCOMPARE(code.colourAt(text.size() - 1), Theme::yellow());
        QCOMPARE(code.colourAt(line.size() - 1), Theme::text1()); // open, or no number
    }

    // The editor may colour only the lines in view: nothing outside the range changes,
    // and "^" and look-behinds see the range's edges as the text's.
    void passesStayInsideTheRange()
    {
        const QString text = QStringLiteral("a // b\nx:Foo // d");
        QRVNSyntaxHighlighter::ColouredText code(text);
        // The range starts at Foo, just after the colon. With the colon out of sight Foo is no
        // type and stays plain, and the "// b" before the range stays uncoloured.
        QRVNSyntaxHighlighter::highlightCode(code, text.indexOf(QLatin1String("Foo")), 9, QStringLiteral("c"));
        QCOMPARE(marked(text, code.runs()), QStringLiteral("a // b\nx:Foo c«// d»"));

        const QString markdown = QStringLiteral("x - a\n> q");
        QRVNSyntaxHighlighter::ColouredText md(markdown);
        // Starting at index 1 leaves out the x, so " -" counts as a list marker at a line start.
        // Over the whole text the dash would stand in mid-line.
        QRVNSyntaxHighlighter::highlightMarkdown(md, 1, markdown.size() - 1);
        QCOMPARE(marked(markdown, md.runs()), QStringLiteral("xk« -» a\nc«>» q"));
    }
};

QRVN_TEST(SyntaxHighlighterTest)
} // namespace TestFile_SyntaxHighlighterTest

#include "SyntaxHighlighterTest.moc"
