/*
 * Tests identifiers and efforts against ASCII character sets and refuses a word as a whole, while
 * display names are filtered character by character and never refused.
 */
#include "Agent/Catalog/ModelIdentifierRules.h"

namespace {
bool isAsciiAlnum(QChar c)
{
    // Explicit ranges are used because Qt's own letter test would also accept letters of other
    // scripts, such as "é".
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}
}

bool ModelIdentifierRules::isAcceptableModelID(const QString &id)
{
    // The empty test must come first, as front() needs at least one character. A length of 128
    // passes and 129 does not.
    if (id.isEmpty() || id.size() > 128 || !isAsciiAlnum(id.front()))
        return false;
    for (QChar c : id) {
        if (isAsciiAlnum(c))
            continue;
        switch (c.unicode()) {
        case '.': case '_': case ':': case '/': case '@': case '[': case ']': case '-':
            continue;
        default:
            return false;
        }
    }
    return true;
}

bool ModelIdentifierRules::isAcceptableEffort(const QString &effort)
{
    // A leading dash would make the word an option where it is passed as an argument.
    if (effort.isEmpty() || effort.size() > 32 || !isAsciiAlnum(effort.front()))
        return false;
    for (QChar c : effort) {
        if (!isAsciiAlnum(c) && c != u'_' && c != u'-')
            return false;
    }
    return true;
}

QString ModelIdentifierRules::cleanDisplayName(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (QChar c : name) {
        const ushort u = c.unicode();
        // Tabs and line breaks go without a replacement: "A", tab, "B" becomes "AB".
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            continue;
        // Format controls (bidirectional overrides, zero-width joiners and the like) can
        // make a name look like another one; surrogates are kept for emoji.
        if (c.category() == QChar::Other_Format)
            continue;
        out.append(c);
    }
    return out;
}

std::optional<QStringList> ModelIdentifierRules::acceptableEfforts(const QStringList &efforts)
{
    QStringList kept;
    for (const QString &effort : efforts) {
        if (isAcceptableEffort(effort))
            kept.append(effort);
    }
    // No list at all is returned instead of an empty one, so callers have a single case to test.
    if (kept.isEmpty())
        return std::nullopt;
    return kept;
}

QString ModelIdentifierRules::trimSpacesAndTabs(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // The bound stops text made only of blanks: for two spaces begin reaches 2, the second loop
    // does not run, and the result is empty.
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}
