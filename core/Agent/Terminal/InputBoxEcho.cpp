/*
 * Reduces a screen to two squeezed strings, the input box and the conversation above it, and
 * counts how often a probe occurs in such text. The two snapshot functions differ only in how they
 * find the box: by rules or by a marker line. Needle::make() squeezes its text in the same way, so
 * probes and snapshots can be compared directly. Nothing here keeps state.
 */
#include "Agent/Terminal/InputBoxEcho.h"

#include "GraphemeText.h"

#include <QStringList>

#include <algorithm>

namespace {
constexpr char32_t kRule = 0x2500;

// The blank-and-newline class: space separators, tabs and the line-ending characters.
bool isBlankOrNewline(char32_t c)
{
    switch (c) {
    case U'\t': case U'\n': case 0x0B: case 0x0C: case U'\r': case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return QChar::category(c) == QChar::Separator_Space;
    }
}

bool isRuleRow(const QString &row)
{
    qsizetype rules = 0;
    qsizetype others = 0;
    for (const char32_t c : row.toUcs4()) {
        if (c == kRule)
            ++rules;
        else if (!isBlankOrNewline(c))
            ++others;
    }
    // Allows a short label inside the rule, up to one other character for each ten rule
    // characters: 40 with 4 others pass, 40 with 5 do not. The minimum of 10 keeps short dashes in
    // ordinary text from passing.
    return rules >= 10 && rules >= 10 * others;
}

}

QString InputBoxEcho::squeeze(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const QList<uint> scalars = text.toUcs4();
    for (const uint c : scalars) {
        if (!isBlankOrNewline(c)) {
            const char32_t one = c;
            out.append(QString::fromUcs4(&one, 1));
        }
    }
    // Agents and terminals may compose what was typed decomposed (e + U+0301 drawn as é)
    // or the other way round; one canonical form makes both compare equal.
    return out.normalized(QString::NormalizationForm_C);
}

std::optional<InputBoxEcho::Needle> InputBoxEcho::Needle::make(const QString &text)
{
    const QString squeezed = squeeze(text);
    if (squeezed.isEmpty())
        return std::nullopt;
    // The probes overlap or coincide in short texts: 30 characters give 1 to 24 and 7 to 30, while
    // 24 or fewer give the same string twice.
    return Needle{GraphemeText::left(squeezed, probeLength), GraphemeText::right(squeezed, probeLength)};
}

int InputBoxEcho::occurrences(const QString &needle, const QString &haystack)
{
    if (needle.isEmpty())
        return 0;
    // A match counts only from one character boundary to another: "e" is not found in
    // "é" written as e + U+0301, nor 👍 in 👍🏽.
    const QList<qsizetype> boundaries = GraphemeText::boundaries(haystack);
    // The binary search relies on the boundaries being in ascending order.
    const auto isBoundary = [&boundaries](qsizetype at) {
        return std::binary_search(boundaries.cbegin(), boundaries.cend(), at);
    };
    int count = 0;
    qsizetype from = 0;
    while ((from = haystack.indexOf(needle, from)) >= 0) {
        if (isBoundary(from) && isBoundary(from + needle.size())) {
            ++count;
            // Continuing after the match keeps matches apart, so "aa" occurs twice in "aaaa", not
            // three times. A rejected match moves on by one unit only, since a valid one may begin
            // inside it.
            from += needle.size();
        } else {
            ++from;
        }
    }
    return count;
}

std::optional<InputBoxEcho::Snapshot> InputBoxEcho::snapshot(const QString &screen)
{
    const QStringList rows = screen.split(QLatin1Char('\n'));
    qsizetype upper = -1;
    qsizetype lower = -1;
    // Searches from the bottom, so rules drawn higher up in the conversation are ignored: the
    // first one found closes the box and the next one opens it.
    for (qsizetype i = rows.size() - 1; i >= 0 && upper < 0; --i) {
        if (!isRuleRow(rows.at(i)))
            continue;
        if (lower < 0)
            lower = i;
        else
            upper = i;
    }
    // Also covers a screen with a single rule, which does not enclose a box.
    if (upper < 0)
        return std::nullopt;
    // Rows are joined with nothing between them, so a probe split by wrapping is whole again. Two
    // rules in adjacent rows give an empty box, which is still a snapshot.
    return Snapshot{squeeze(rows.mid(upper + 1, lower - upper - 1).join(QString())),
                    squeeze(rows.mid(0, upper).join(QString()))};
}

std::optional<InputBoxEcho::Snapshot> InputBoxEcho::lineSnapshot(const QString &screen, const QString &marker)
{
    if (marker.isEmpty())
        return std::nullopt;
    const QStringList rows = screen.split(QLatin1Char('\n'));
    qsizetype line = -1;
    // The lowest matching row wins, as earlier inputs may still stand above it with the same
    // marker.
    for (qsizetype i = rows.size() - 1; i >= 0 && line < 0; --i) {
        if (rows.at(i).trimmed().startsWith(marker))
            line = i;
    }
    if (line < 0)
        return std::nullopt;
    qsizetype end = line + 1;
    while (end < rows.size() && !rows.at(end).trimmed().isEmpty())
        ++end;
    // The marker stays part of the box text. This does no harm to counting, which looks for the
    // probes anywhere in it.
    return Snapshot{squeeze(rows.mid(line, end - line).join(QString())), squeeze(rows.mid(0, line).join(QString()))};
}
