/*
 * Pulls one description out of a text's leading front matter, line by line. The entry point splits
 * the text at line feeds, finds the two marker lines and hands only the lines between them to the
 * key search. That search returns a plain value unquoted, or passes the lines after the key to the
 * block reader.
 */
#include "FrontMatterParser.h"

#include <QStringList>

namespace {

// Blanks are the space, the tab and the other space separators; a carriage return is
// not one, so a CRLF file's "---\r" is no front-matter line.
bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

bool isLineBreak(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x0B) || c == QChar(0x0C)
        || c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029);
}

template<typename Pred>
QString trimWhere(const QString &s, Pred drop)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && drop(s.at(begin)))
        ++begin;
    while (end > begin && drop(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}

QString trimBlanks(const QString &s)
{
    return trimWhere(s, isBlank);
}

// Leading U+0020 only: a tab is no indentation here.
int indent(const QString &line)
{
    int n = 0;
    while (n < line.size() && line.at(n) == QLatin1Char(' '))
        ++n;
    return n;
}

// The size check keeps a lone quote, which is its own front and back, from counting as a pair.
// Only the outermost pair comes off.
QString unquote(const QString &value)
{
    if (value.size() >= 2 && value.front() == value.back()
        && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')))
        return value.mid(1, value.size() - 2);
    return value;
}

// A line indented no deeper than the key ends the block; blank ones do not, and stay as empty
// pieces. Each line loses its whole own indentation, so deeper levels inside the block are
// flattened. Folded "a", "", "b" gives "a  b" with two spaces.
QString blockScalar(const QStringList &lines, qsizetype from, int baseIndent, bool folded)
{
    QStringList pieces;
    for (qsizetype i = from; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (trimBlanks(line).isEmpty()) {
            pieces << QString();
            continue;
        }
        const int own = indent(line);
        if (own <= baseIndent)
            break;
        pieces << line.mid(own);
    }
    const QString joined = pieces.join(folded ? QStringLiteral(" ") : QStringLiteral("\n"));
    return trimWhere(joined, [](QChar c) { return isBlank(c) || isLineBreak(c); });
}

// The first matching key wins, at any indentation. Only the first colon splits, so "description:
// a: b" gives "a: b". An empty value gives an empty string, not none.
std::optional<QString> extractDescription(const QStringList &lines)
{
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0 || trimBlanks(line.left(colon)) != QLatin1String("description"))
            continue;
        const QString value = trimBlanks(line.mid(colon + 1));
        if (value == QLatin1String("|") || value == QLatin1String("|-") || value == QLatin1String(">")
            || value == QLatin1String(">-"))
            return blockScalar(lines, i + 1, indent(line), value.startsWith(QLatin1Char('>')));
        return unquote(value);
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> FrontMatterParser::description(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (trimBlanks(lines.first()) != QLatin1String("---"))
        return std::nullopt;
    for (qsizetype end = 1; end < lines.size(); ++end) {
        if (trimBlanks(lines.at(end)) == QLatin1String("---"))
            return extractDescription(lines.mid(1, end - 1));
    }
    return std::nullopt;
}
