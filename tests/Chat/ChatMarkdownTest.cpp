/*
 * Checks how a chat message is turned into something that can be drawn. A message is first cut
 * into prose and fenced code blocks; prose is then split into runs of text with their styles and
 * link addresses; a separate check decides which addresses count as web links. The rows compare
 * blocks directly and runs through a short text form. One group feeds very long inputs to the run
 * parser, so that work growing with the square of the length shows up as a test that hardly ends.
 */
#include "Chat/ChatMarkdown.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ChatMarkdownTest {
using ChatMarkdown::Block;

namespace {

// One run as "text" followed by its styles: "|b" bold, "|i" italic, "|c" code,
// "|s" struck, "|->address" link.
QStringList describe(const QList<ChatMarkdown::Run> &runs)
{
    QStringList out;
    for (const auto &r : runs) {
        // The marks are added in a fixed order, so a run that is both bold and italic has one
        // spelling, "both|b|i", however its delimiters were nested.
        QString d = r.text;
        if (r.bold)
            d += "|b";
        if (r.italic)
            d += "|i";
        if (r.code)
            d += "|c";
        if (r.strike)
            d += "|s";
        if (!r.link.isEmpty())
            d += "|->" + r.link;
        out << d;
    }
    return out;
}

} // namespace

class ChatMarkdownTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void blocks_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QList<Block>>("blocks");

        // White space goes from the two ends of the prose, but the blank that starts the inner
        // line stays.
        QTest::newRow("plain prose, trimmed") << "\n  Hello\n world  \n\n" << QList<Block>{Block::prose("Hello\n world")};
        QTest::newRow("blank message") << "\n   \n\t\n" << QList<Block>{};
        QTest::newRow("empty") << "" << QList<Block>{};
        QTest::newRow("prose, code, prose")
            << "Before\n\n```cpp\n  int x;\n```\n\nAfter"
            << QList<Block>{Block::prose("Before"), Block::code("  int x;", "cpp"), Block::prose("After")};
        QTest::newRow("words after the fence are the language")
            << "```python title\nprint(1)\n```" << QList<Block>{Block::code("print(1)", "python title")};
        // The closing line needs to begin with three backticks; what follows them is dropped. A
        // fence with no words after it has no language, which is nullopt and not an empty string.
        QTest::newRow("closing fence words ignored") << "```\na\n``` trailing" << QList<Block>{Block::code("a", std::nullopt)};
        // The fence is the first three backticks, so the fourth is read as the language, and three
        // are enough to close the block.
        QTest::newRow("four backticks") << "````\nx\n```" << QList<Block>{Block::code("x", "`")};
        // A message that stops right after an opening fence still yields a code block, with no
        // text in it.
        QTest::newRow("fence alone on the last line")
            << "Some prose\n```" << QList<Block>{Block::prose("Some prose"), Block::code("", std::nullopt)};
        QTest::newRow("unterminated fence keeps every later line")
            << "```sh\nls\n\necho hi" << QList<Block>{Block::code("ls\n\necho hi", "sh")};
        // Empty lines at both ends of the code are dropped, but the four blanks before "deep"
        // stay, even though the fence itself is indented by three.
        QTest::newRow("indented fence, code keeps indentation")
            << "   ```\n\n    deep\n\n   ```" << QList<Block>{Block::code("    deep", std::nullopt)};
        QTest::newRow("headings and lists stay") << "# Title\n- one\n1. two" << QList<Block>{Block::prose("# Title\n- one\n1. two")};
    }

    void blocks()
    {
        QFETCH(QString, message);
        QFETCH(QList<Block>, blocks);
        QCOMPARE(ChatMarkdown::blocks(message), blocks);
    }

    void inlineRuns_data()
    {
        QTest::addColumn<QString>("prose");
        QTest::addColumn<QStringList>("runs");

        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("plain") << "just text" << QStringList{"just text"};
        // The three closing stars are shared out: one ends the emphasis inside, two end the strong
        // text. A new run starts wherever the style changes, and "bold " keeps its blank.
        QTest::newRow("strong with emphasis inside, then text and code")
            << "**bold *both***, plain `code`" << QStringList{"bold |b", "both|b|i", ", plain ", "code|c"};
        QTest::newRow("underscore emphasis") << "_it_ and __st__" << QStringList{"it|i", " and ", "st|b"};
        // Underscores inside a word do not open emphasis, unlike the stars in the next row;
        // otherwise names in snake case would lose their underscores.
        QTest::newRow("intraword underscore stays") << "snake_case_name" << QStringList{"snake_case_name"};
        QTest::newRow("intraword asterisk emphasises") << "un*frigging*believable"
                                                       << QStringList{"un", "frigging|i", "believable"};
        QTest::newRow("triple") << "***all***" << QStringList{"all|b|i"};
        QTest::newRow("strike") << "a ~~gone~~ b" << QStringList{"a ", "gone|s", " b"};
        QTest::newRow("strike inside code span stays text") << "`~~x~~`" << QStringList{"~~x~~|c"};
        QTest::newRow("unmatched delimiters stay") << "2 * 3 and **open" << QStringList{"2 * 3 and **open"};
        QTest::newRow("link") << "see [the docs](https://example.com/a_b) now"
                              << QStringList{"see ", "the docs|->https://example.com/a_b", " now"};
        // The title is parsed so that it does not end up in the address, and it is then dropped.
        // Styles inside the link text are kept along with the link.
        QTest::newRow("link with title and emphasis")
            << "[*x*](http://h \"T\")" << QStringList{"x|i|->http://h"};
        QTest::newRow("link in angle brackets") << "[a](<http://h/x y>)" << QStringList{"a|->http://h/x y"};
        QTest::newRow("no link without parentheses") << "[just brackets]" << QStringList{"[just brackets]"};
        // Parentheses nest in an address up to a bound, as CommonMark allows; past it, and
        // with an unescaped "(" in a title in parentheses, there is no link. Unbounded, an
        // answer of many "[a](" was read to its end once for each of them.
        QTest::newRow("address with nested parentheses") << "[a](h://x/((((b)))))" << QStringList{"a|->h://x/((((b))))"};
        // Thirty-three levels are past the bound, while the four of the row above are within it.
        // The text comes back unchanged: its 34 closing parentheses are the 33 nested ones and the
        // one meant to end the link.
        QTest::newRow("address nested past the bound")
            << "[a](h://x/" + QString(33, u'(') + QString(33, u')') + ")"
            << QStringList{"[a](h://x/" + QString(33, u'(') + QString(34, u')')};
        QTest::newRow("title in parentheses") << "[a](h://x (T))" << QStringList{"a|->h://x"};
        QTest::newRow("title in parentheses holding one") << "[a](h://x (T(u))" << QStringList{"[a](h://x (T(u))"};
        // The last "[a](" alone finds an address and a closing parenthesis. The 2999 before it
        // stay as text and merge into one run.
        QTest::newRow("many unclosed links") << QStringLiteral("[a](").repeated(3000) + "h)"
                                              << QStringList{QStringLiteral("[a](").repeated(2999), "a|->h"};
        QTest::newRow("autolink") << "<https://x.org/p?q=1>" << QStringList{"https://x.org/p?q=1|->https://x.org/p?q=1"};
        // The "mailto:" goes into the link alone; the text shows the address as it was written.
        QTest::newRow("email autolink") << "<me@x.org>" << QStringList{"me@x.org|->mailto:me@x.org"};
        QTest::newRow("not an autolink") << "a <b> c" << QStringList{"a <b> c"};
        QTest::newRow("escapes") << R"(\*not\* \`x\` \[y\])" << QStringList{"*not* `x` [y]"};
        QTest::newRow("backslash before a letter stays") << R"(C:\path)" << QStringList{R"(C:\path)"};
        QTest::newRow("hard line break loses its backslash") << "one\\\ntwo" << QStringList{"one\ntwo"};
        QTest::newRow("entities") << "a &amp; b &lt;c&gt; &copy; &#233; &#x1F600;"
                                  << QStringList{"a & b <c> \u00A9 \u00E9 \U0001F600"};
        QTest::newRow("entity inside emphasis") << "*Q&amp;A*" << QStringList{"Q&A|i"};
        // An unknown name, missing digits, invalid digits and a blank after the ampersand leave
        // the text as it is.
        QTest::newRow("not entities stay") << "AT&T, &bogus; &#; &#xZZ; & x;" << QStringList{"AT&T, &bogus; &#; &#xZZ; & x;"};
        // Zero and lone surrogates are not characters that text may hold, so each becomes U+FFFD.
        QTest::newRow("zero and surrogates are the replacement") << "&#0;&#xD800;" << QStringList{"\uFFFD\uFFFD"};
        QTest::newRow("entity in a code span stays") << "`&amp;`" << QStringList{"&amp;|c"};
        // The backslash makes the ampersand plain text, and the result must not be searched for
        // entities again, or "&amp;" would shrink to "&".
        QTest::newRow("escaped ampersand stays") << "\\&amp;" << QStringList{"&amp;"};
        // Taking one blank off each end lets a code span begin or end with a backtick. The inner
        // single backticks do not close it, because the closing run must be as long as the opening
        // one.
        QTest::newRow("code span strips one blank pair") << "`` `tick` ``" << QStringList{"`tick`|c"};
        QTest::newRow("unclosed backticks stay") << "a ``b` c" << QStringList{"a ``b` c"};
        QTest::newRow("heading and list markers stay")
            << "# Title\n- item *one*\n  2. two" << QStringList{"# Title\n- item ", "one|i", "\n  2. two"};
        QTest::newRow("list star is not emphasis") << "* a\n* b" << QStringList{"* a\n* b"};
        QTest::newRow("white space kept") << "a  \n\n   b" << QStringList{"a  \n\n   b"};
        QTest::newRow("emphasis across lines") << "*a\nb*" << QStringList{"a\nb|i"};
        // The two stars after "foo" could close or open. Together with the single star before it
        // they make three, and CommonMark then forbids the pairing, so they open strong text
        // inside the emphasis that the final star closes.
        QTest::newRow("rule of three") << "*foo**bar**baz*" << QStringList{"foo|i", "bar|b|i", "baz|i"};
    }

    void inlineRuns()
    {
        QFETCH(QString, prose);
        QFETCH(QStringList, runs);
        QCOMPARE(describe(ChatMarkdown::inlineRuns(prose)), runs);
    }

    // Answers a worker could make the crown quote: each shape cost the square of its
    // length, so these (a few MB) held the window for far longer than a test may run;
    // read once they take seconds at most.
    void hostileAnswersParseOnce_data()
    {
        QTest::addColumn<QString>("prose");
        QTest::addColumn<QStringList>("runs");

        const int n = 400000;
        // No closer here fits an opener, so the whole text must come back as one plain run. If
        // each of the 400000 closers searched the 400000 openers again, that would be 160 billion
        // steps.
        const QString underscoreOpeners = QStringLiteral("_a ").repeated(n) + QStringLiteral("a* ").repeated(n);
        QTest::newRow("openers of one kind, closers of another") << underscoreOpeners << QStringList{underscoreOpeners};
        const QString starOpeners = QStringLiteral("*a ").repeated(n) + QStringLiteral("a_ ").repeated(n);
        QTest::newRow("star openers, underscore closers") << starOpeners << QStringList{starOpeners};
        // One tilde cannot pair with two, so this covers delimiters of the same character that
        // differ in length.
        const QString tildes = QStringLiteral("~a ").repeated(n) + QStringLiteral("a~~ ").repeated(n);
        QTest::newRow("single tildes, double closers") << tildes << QStringList{tildes};
        // Each pair used to style every node between its delimiters on the spot.
        const int depth = n / 2;
        // The text left once the delimiters are gone: "a " 400000 times, without the last blank.
        // That blank follows the final closer, so it is expected as a plain run of its own.
        const QString nested = QStringLiteral("a ").repeated(2 * depth).chopped(1);
        // However deep the nesting, the style is either on or off, so 200000 levels collapse into
        // a single italic run.
        QTest::newRow("nested emphasis")
            << QStringLiteral("*a ").repeated(depth) + QStringLiteral("a* ").repeated(depth)
            << QStringList{nested + "|i", " "};
        QTest::newRow("nested strong emphasis")
            << QStringLiteral("**a ").repeated(depth) + QStringLiteral("a** ").repeated(depth)
            << QStringList{nested + "|b", " "};
        QTest::newRow("nested strikethrough")
            << QStringLiteral("~~a ").repeated(depth) + QStringLiteral("a~~ ").repeated(depth)
            << QStringList{nested + "|s", " "};
        // The links with no text produce no runs, so the expected list goes straight from the
        // 800000 open brackets to the final link.
        QTest::newRow("open brackets, then links")
            << QString(2 * n, u'[') + QStringLiteral("[](h)").repeated(2 * n) + "[a](h)"
            << QStringList{QString(2 * n, u'['), "a|->h"};
    }

    void hostileAnswersParseOnce()
    {
        QFETCH(QString, prose);
        QFETCH(QStringList, runs);
        // No clock is read here. The runs are checked as in inlineRuns(), and a slow parser shows
        // itself by the time that the row takes.
        QCOMPARE(describe(ChatMarkdown::inlineRuns(prose)), runs);
    }

    void webLinks_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("web");
        QTest::newRow("https") << "https://example.com" << true;
        // The scheme is compared without regard to case, so upper case still counts as a web
        // address.
        QTest::newRow("http upper") << "HTTP://example.com/x" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("mailto") << "mailto:a@b.c" << false;
        QTest::newRow("relative") << "docs/readme.md" << false;
        // The scheme alone is not enough: the third slash starts the path, which leaves the host
        // empty.
        QTest::newRow("no host") << "https:///x" << false;
    }

    void webLinks()
    {
        QFETCH(QString, address);
        QFETCH(bool, web);
        QCOMPARE(ChatMarkdown::isWebLink(address), web);
    }
};

QRVN_TEST(ChatMarkdownTest)
} // namespace TestFile_ChatMarkdownTest

#include "ChatMarkdownTest.moc"
