#pragma once
// Characters that a line of someone else's text (a tab name, a worker's file name or
// commit subject) must not carry as they are: shown raw, they start lines of their own or
// turn the text after them around.

#include <QString>

#include <algorithm>

namespace TextControls {
// Ends a line where it stands.
inline bool breaksLine(char32_t c)
{
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A line break, any other control character, or a bidi embedding, override or isolate mark.
inline bool breaksLayout(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E)
           || (c >= 0x2066 && c <= 0x2069);
}

// The text with every character that breaks the layout written as a backslash escape
// (\n, \r, \t, \xHH, \uHHHH), so it can neither start a line of its own nor turn the
// text after it around. A path's backslash is doubled as git quotes paths, so a name
// holding one and an n does not read as one with a line break; other text keeps its
// backslashes. Everything else stays as it is.
enum class Backslashes { kept, doubled };
inline QString escaped(const QString &text, Backslashes backslashes = Backslashes::kept)
{
    // Every character escaped lies in the basic plane: a surrogate half is never one.
    const auto needsEscape = [backslashes](char16_t c) {
        return breaksLayout(c) || (c == u'\\' && backslashes == Backslashes::doubled);
    };
    if (std::none_of(text.begin(), text.end(), [&](QChar c) { return needsEscape(c.unicode()); }))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!needsEscape(u))
            out += c;
        else if (u == u'\n')
            out += QStringLiteral("\\n");
        else if (u == u'\r')
            out += QStringLiteral("\\r");
        else if (u == u'\t')
            out += QStringLiteral("\\t");
        else if (u == u'\\')
            out += QStringLiteral("\\\\");
        else
            out += (u <= 0xFF ? QStringLiteral("\\x") : QStringLiteral("\\u"))
                   + QString::number(u, 16).toUpper().rightJustified(u <= 0xFF ? 2 : 4, QLatin1Char('0'));
    }
    return out;
}
}
