/*
 * Turns a text and its path into a monospaced font and a list of coloured runs. detectLanguage
 * maps the path's extension to a language name, highlight picks the family of passes for it, and
 * each pass writes the colour of its matches into one ColouredText. No pass looks at what earlier
 * ones coloured, so where matches overlap the later one wins and the order of the calls is part of
 * the result. At the end runs() folds the per-unit colours into stretches.
 */
#include "QRVNSyntaxHighlighter.h"

#include "Theme.h"
#include "WindowText.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringView>


namespace QRVNSyntaxHighlighter {
namespace {
using Options = QRegularExpression::PatternOptions;

// Unicode classes for \w, \d, \s and \b, as the editor's users write any script.
constexpr Options kPlain = QRegularExpression::UseUnicodePropertiesOption;
// "^" and "$" at every line's start and end.
constexpr Options kPerLine = kPlain | QRegularExpression::MultilineOption;

// Compiled once per thread: a QRegularExpression is reentrant, not shared safely.
const QRegularExpression &compiled(const QString &pattern, Options options)
{
    // The key holds the option bits as well, since the same pattern under other options is another
    // expression. A pattern that fails to compile is cached too and is not tried again.
    thread_local QHash<QString, QRegularExpression> cache;
    const QString key = QString::number(options.toInt()) + QLatin1Char(':') + pattern;
    auto found = cache.constFind(key);
    if (found == cache.constEnd()) {
        QRegularExpression expression(pattern, options);
        expression.optimize();
        found = cache.insert(key, expression);
    }
    // The reference points into the hash, and a later insert may move its entries, so a caller
    // must be done with it before calling compiled() again; pass() uses one expression at a time.
    return *found;
}

// `closed`: the whole match is coloured, and only when group 1 took part in it.
enum class Span { whole, group1, closed };

// Colours every match of the pattern inside the range. The range is the whole subject,
// so "^", "$" and look-behinds stop at its edges. A pattern that does not compile is
// skipped and the other passes still run.
void pass(ColouredText &text, qsizetype start, qsizetype length, const QString &pattern, const QColor &colour,
          Options options = kPlain, Span span = Span::whole)
{
    const QRegularExpression &expression = compiled(pattern, options);
    if (!expression.isValid())
        return;
    // A view, not a copy. Match positions count from the start of the range, so start is added
    // back when colouring: a match at 3 in a range beginning at 100 is coloured from 103.
    const QStringView subject = QStringView(text.text()).mid(start, length);
    const int group = span == Span::group1 ? 1 : 0;
    QRegularExpressionMatchIterator matches = expression.globalMatch(subject);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // Group 1 is the optional closing quote; without it capturedStart(1) is -1. The match is
        // still consumed, so the next search starts after the open string and not inside it.
        if (span == Span::closed && match.capturedStart(1) < 0)
            continue;
        const qsizetype at = match.capturedStart(group);
        if (at < 0)
            continue; // the group took no part in this match
        text.setColour(start + at, match.capturedLength(group), colour);
    }
}

QStringList words(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *word : list)
        result.append(QLatin1String(word));
    return result;
}
}

ColouredText::ColouredText(const QString &text)
    : m_text(text), m_colourIndex(size_t(text.size()), 0), m_colours{Theme::text1()}
{
}

// Clamps the range to the text, so part of it may lie past the end: start 8 and length 5 in a text
// of 10 units colours 8 and 9. An empty or negative length changes nothing.
void ColouredText::setColour(qsizetype start, qsizetype length, const QColor &colour)
{
    start = qBound(qsizetype(0), start, m_text.size());
    const qsizetype end = qBound(start, start + length, m_text.size());
    if (start == end)
        return;
    // Each colour is stored once, and runs() depends on it: it compares indices alone, and two
    // indices for one colour would split a run. An index must fit 16 bits.
    qsizetype index = m_colours.indexOf(colour);
    if (index < 0) {
        index = m_colours.size();
        m_colours.append(colour);
    }
    std::fill(m_colourIndex.begin() + start, m_colourIndex.begin() + end, quint16(index));
}

QColor ColouredText::colourAt(qsizetype position) const
{
    if (position < 0 || position >= m_text.size())
        return {};
    return m_colours.at(m_colourIndex[size_t(position)]);
}

// Extends a run while the index stays the same. Indices 0 0 1 1 1 0 give the runs (0, 2), (2, 3)
// and (5, 1) as start and length; an empty text gives an empty list.
QList<Run> ColouredText::runs() const
{
    QList<Run> runs;
    const qsizetype size = m_text.size();
    for (qsizetype start = 0; start < size;) {
        const quint16 index = m_colourIndex[size_t(start)];
        qsizetype end = start + 1;
        while (end < size && m_colourIndex[size_t(end)] == index)
            ++end;
        runs.append(Run{start, end - start, m_colours.at(index)});
        start = end;
    }
    return runs;
}

const QSet<QString> &cFamilyLanguages()
{
    static const QSet<QString> set{QStringLiteral("swift"),      QStringLiteral("c"),          QStringLiteral("cpp"),
                                   QStringLiteral("java"),       QStringLiteral("javascript"), QStringLiteral("typescript"),
                                   QStringLiteral("rust"),       QStringLiteral("go"),         QStringLiteral("css")};
    return set;
}

const QSet<QString> &hashCommentLanguages()
{
    static const QSet<QString> set{QStringLiteral("python"), QStringLiteral("ruby"), QStringLiteral("shell"),
                                   QStringLiteral("yaml")};
    return set;
}

const QSet<QString> &singleQuoteStringLanguages()
{
    static const QSet<QString> set{QStringLiteral("python"), QStringLiteral("javascript"), QStringLiteral("typescript"),
                                   QStringLiteral("ruby"),   QStringLiteral("shell"),      QStringLiteral("yaml")};
    return set;
}

QString detectLanguage(const QString &path)
{
    QStringView name(path);
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the part after the last dot counts, in lower case: "MAIN.CPP" is cpp, while "a.tar.gz"
    // looks up gz and ".bashrc" looks up bashrc, and both become plain.
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1).toString().toLower();
    static const QHash<QString, QString> languages{
        {QStringLiteral("swift"), QStringLiteral("swift")},     {QStringLiteral("py"), QStringLiteral("python")},
        {QStringLiteral("js"), QStringLiteral("javascript")},   {QStringLiteral("ts"), QStringLiteral("typescript")},
        {QStringLiteral("tsx"), QStringLiteral("typescript")},  {QStringLiteral("rs"), QStringLiteral("rust")},
        {QStringLiteral("go"), QStringLiteral("go")},           {QStringLiteral("rb"), QStringLiteral("ruby")},
        {QStringLiteral("json"), QStringLiteral("json")},       {QStringLiteral("yaml"), QStringLiteral("yaml")},
        {QStringLiteral("yml"), QStringLiteral("yaml")},        {QStringLiteral("md"), QStringLiteral("markdown")},
        {QStringLiteral("sh"), QStringLiteral("shell")},        {QStringLiteral("bash"), QStringLiteral("shell")},
        {QStringLiteral("zsh"), QStringLiteral("shell")},       {QStringLiteral("c"), QStringLiteral("c")},
        {QStringLiteral("h"), QStringLiteral("c")},             {QStringLiteral("cpp"), QStringLiteral("cpp")},
        {QStringLiteral("cc"), QStringLiteral("cpp")},          {QStringLiteral("cxx"), QStringLiteral("cpp")},
        {QStringLiteral("hpp"), QStringLiteral("cpp")},         {QStringLiteral("java"), QStringLiteral("java")},
        {QStringLiteral("css"), QStringLiteral("css")},         {QStringLiteral("html"), QStringLiteral("html")},
        {QStringLiteral("htm"), QStringLiteral("html")},        {QStringLiteral("xml"), QStringLiteral("xml")},
    };
    return languages.value(extension, QStringLiteral("plain"));
}

QStringList keywordsFor(const QString &language)
{
    static const QStringList swift = words(
        {"func",     "class",     "struct",     "enum",    "let",        "var",        "if",         "else",
         "for",      "while",     "return",     "import",  "guard",      "switch",     "case",       "break",
         "continue", "protocol",  "extension",  "override", "private",   "public",     "internal",   "fileprivate",
         "open",     "static",    "self",       "nil",     "true",       "false",      "init",       "deinit",
         "throws",   "throw",     "try",        "catch",   "defer",      "where",      "in",         "is",
         "as",       "typealias", "associatedtype", "weak", "unowned",   "lazy",       "mutating",   "final",
         "required", "convenience", "dynamic",  "optional", "some",      "any",        "async",      "await"});
    static const QStringList python = words(
        {"def",   "class", "if",     "elif",     "else",   "for",    "while",  "return", "import",
         "from",  "as",    "with",   "try",      "except", "finally", "raise", "pass",   "break",
         "continue", "and", "or",    "not",      "in",     "is",     "None",   "True",   "False",
         "lambda", "yield", "global", "nonlocal", "assert", "del",   "async",  "await"});
    static const QStringList script = words(
        {"function", "class",  "const",    "let",     "var",      "if",         "else",      "for",
         "while",    "return", "import",   "export",  "from",     "switch",     "case",      "break",
         "continue", "new",    "this",     "null",    "undefined", "true",      "false",     "try",
         "catch",    "finally", "throw",   "async",   "await",    "yield",      "typeof",    "instanceof",
         "delete",   "void",   "default",  "extends", "implements", "interface", "type",     "enum",
         "static",   "private", "public",  "protected", "readonly", "abstract"});
    static const QStringList rust = words(
        {"fn",     "struct", "enum",  "let",   "mut",   "if",    "else",   "for",   "while", "loop",
         "return", "use",    "mod",   "pub",   "crate", "self",  "super",  "match", "impl",  "trait",
         "type",   "const",  "static", "ref",  "move",  "async", "await",  "unsafe", "where", "true",
         "false",  "as",     "in",    "break", "continue", "extern", "dyn"});
    static const QStringList go = words(
        {"func",     "type",   "struct", "interface", "var",    "const", "if",    "else",  "for",
         "range",    "return", "import", "package",   "switch", "case",  "break", "continue", "defer",
         "go",       "select", "chan",   "map",       "nil",    "true",  "false", "default", "fallthrough"});
    static const QStringList ruby = words(
        {"def",   "class",   "module", "if",     "elsif", "else",  "unless", "for",  "while",
         "until", "return",  "require", "include", "extend", "do",  "end",    "begin", "rescue",
         "ensure", "raise",  "yield",  "self",   "nil",   "true",  "false",  "and",  "or",
         "not",   "in",      "then",   "case",   "when",  "break", "next"});
    static const QStringList json = words({"true", "false", "null"});
    static const QStringList shell = words(
        {"if",     "then",   "else",   "elif",  "fi",       "for",   "while", "do",    "done",
         "case",   "esac",   "function", "return", "exit",  "echo",  "export", "local", "readonly",
         "shift",  "set",    "unset",  "source", "in",      "true",  "false"});
    static const QHash<QString, const QStringList *> tables{
        {QStringLiteral("swift"), &swift},  {QStringLiteral("python"), &python},
        {QStringLiteral("javascript"), &script}, {QStringLiteral("typescript"), &script},
        {QStringLiteral("rust"), &rust},    {QStringLiteral("go"), &go},
        {QStringLiteral("ruby"), &ruby},    {QStringLiteral("json"), &json},
        {QStringLiteral("shell"), &shell},
    };
    // c, cpp, java, css and yaml have no entry, so value() gives a null pointer and the list is
    // empty; those languages are still coloured for comments, strings, numbers and type names.
    const QStringList *table = tables.value(language);
    return table ? *table : QStringList();
}

// Runs comments, strings, numbers, keywords and type names in that order, each over the one
// before. A number standing alone inside a string therefore ends yellow, not green, and moving a
// pass changes the colours.
void highlightCode(ColouredText &text, qsizetype start, qsizetype length, const QString &language)
{
    if (cFamilyLanguages().contains(language)) {
        // The lazy middle crosses line ends and stops at the first closing mark, so two block
        // comments do not swallow the code between them. A block left open matches nothing here.
        pass(text, start, length, QStringLiteral(R"(/\*[\s\S]*?\*/)"), Theme::text3());
        pass(text, start, length, QStringLiteral(R"(//[^\n]*)"), Theme::text3());
    }
    if (hashCommentLanguages().contains(language))
        pass(text, start, length, QStringLiteral(R"(#[^\n]*)"), Theme::text3());
    // The engine gives up on a string left open over a long line, and on a long run of
    // digits before a letter, and a pass it gives up on colours nothing from there to the
    // end of the text. So a string reaches its end without backtracking, an open one is
    // consumed uncoloured up to where it stops (no quote inside it can open a string that
    // closes), and a number's digits are split between integer and fraction only at a
    // dot; the colours are those of the plain forms.
    pass(text, start, length, QStringLiteral(R"("(?:[^"\\\n\r]++|\\[^\n\r])*+(")?)"), Theme::green(), kPlain,
         Span::closed);
    if (singleQuoteStringLanguages().contains(language))
        pass(text, start, length, QStringLiteral(R"('(?:[^'\\\n\r]++|\\[^\n\r])*+(')?)"), Theme::green(), kPlain,
             Span::closed);
    // The final \b must hold: "3.14e-2" is one match, "1..5" colours 1 and 5 without the dots, and
    // "0x1F" or "12ab" stay uncoloured because no word boundary follows the digits.
    pass(text, start, length, QStringLiteral(R"(\b\d+(?:\.\d*)?(?:[eE][+-]?\d+)?\b)"), Theme::yellow());
    const QStringList keywords = keywordsFor(language);
    // The boundaries make the order of the list irrelevant: in "done" the alternative "do" fails
    // at the closing boundary and "done" is tried next. An empty list would give a pattern of
    // boundaries alone, run for nothing.
    if (!keywords.isEmpty())
        pass(text, start, length, QStringLiteral("\\b(") + keywords.join(QLatin1Char('|')) + QStringLiteral(")\\b"),
             Theme::accent());
    // PCRE2 10.42 takes no look-behind of varying length, "(?<=:\s?)": the colon case is
    // written as two fixed-length alternatives, which match the same places.
    static const char *const typePrefixes[] = {R"((?:(?<=:)|(?<=:\s)))", R"((?<=\bas\s))", R"((?<=class\s))",
                                               R"((?<=struct\s))", R"((?<=enum\s))", R"((?<=protocol\s))"};
    // A look-behind is not part of the match, so in "x: Foo" only Foo turns cyan. It allows
    // exactly one white-space character, or none after a colon, and the name must begin with an
    // ASCII capital.
    for (const char *prefix : typePrefixes)
        pass(text, start, length, QLatin1String(prefix) + QStringLiteral(R"(\b[A-Z][A-Za-z0-9_]*\b)"), Theme::cyan());
}

void highlightMarkdown(ColouredText &text, qsizetype start, qsizetype length)
{
    static const QColor white(Qt::white);
    pass(text, start, length, QStringLiteral(R"(\*\*[^*\n]+?\*\*|__[^_\n]+?__)"), white);
    // The look-arounds tell emphasis from other asterisks: "2*3*4" fails because a word character
    // stands before each, "* item" because a space follows, and the halves of "**" because another
    // asterisk is next to them.
    pass(text, start, length, QStringLiteral(R"((?<![*\w])\*(?=\S)[^*\n]+?(?<=\S)\*(?!\*))"), white);
    pass(text, start, length, QStringLiteral(R"((?<![\w_])_(?=\S)[^_\n]+?(?<=\S)_(?!_))"), white);
    // The look-ahead demands white space after the marker without colouring it: "12. step" colours
    // the number with its dot, while "3.14" and "-5" at a line's start stay as they were.
    pass(text, start, length, QStringLiteral(R"(^\s*(?:[-*+]|\d+\.)(?=\s))"), Theme::accent(), kPerLine);
    pass(text, start, length, QStringLiteral(R"(^\s*>+)"), Theme::text3(), kPerLine);
    // One to six hashes and then a space, so "#tag" is no heading. The match runs to the line's
    // end and replaces emphasis colours set above.
    pass(text, start, length, QStringLiteral(R"(^#{1,6} .*$)"), Theme::accent(), kPerLine);
    pass(text, start, length, QStringLiteral(R"(\[[^\]\n]*\]\(([^)\n]+)\))"), Theme::cyan(), kPlain, Span::group1);
    pass(text, start, length, QStringLiteral(R"(https?://\S+)"), Theme::cyan());
    pass(text, start, length, QStringLiteral(R"(`[^`\n]+`)"), Theme::green());
    // Runs last to cover the colours set inside a fenced block. The lazy middle ends at the first
    // later line that begins with a fence; while that is missing, nothing matches and the earlier
    // colours remain.
    pass(text, start, length, QStringLiteral(R"(^(?:```|~~~)[^\n]*\n[\s\S]*?^(?:```|~~~)[^\n]*)"), Theme::green(),
         kPerLine);
}

void highlightMarkup(ColouredText &text, qsizetype start, qsizetype length)
{
    pass(text, start, length, QStringLiteral(R"(</?[A-Za-z][^<>\n]*>)"), Theme::accent());
    // Group 1 holds the value with its quotes; the equals sign keeps the tag's colour. This has to
    // follow the tag pass, which would otherwise paint over it.
    pass(text, start, length, QStringLiteral(R"(=\s*("[^"\n]*"|'[^'\n]*'))"), Theme::green(), kPlain, Span::group1);
    // Last, so that tags and values inside a comment take the comment's colour.
    pass(text, start, length, QStringLiteral(R"(<!--[\s\S]*?-->)"), Theme::text3());
}

// A plain text runs no pass and comes back as one run in the base colour, or none when empty. The
// font size is rounded to a whole number, 12.5 giving 13.
Highlighted highlight(const QString &text, const QString &path, double fontSize)
{
    const QString language = detectLanguage(path);
    ColouredText coloured(text);
    if (language == QLatin1String("markdown"))
        highlightMarkdown(coloured, 0, text.size());
    else if (language == QLatin1String("html") || language == QLatin1String("xml"))
        highlightMarkup(coloured, 0, text.size());
    else if (language != QLatin1String("plain"))
        highlightCode(coloured, 0, text.size(), language);
    return Highlighted{WindowText::monospaced(qRound(fontSize)), coloured.runs()};
}
}
