#pragma once
// Reads an agent's input box back from its screen text: the rows between the last two
// "─" rules are the box, the rows above them the conversation. Comparisons use squeezed
// text (every blank and line break removed, in Unicode's composed form) and whole
// characters (grapheme clusters), so wrapping, frame spacing and how an accent or an
// emoji modifier was encoded don't matter.

#include <QString>

#include <optional>

namespace InputBoxEcho {

// Two probes cut from the text to be typed: its first and last 24 squeezed characters.
struct Needle
{
    QString head;
    QString tail;

    static constexpr int probeLength = 24;
    // None for a text that squeezes to nothing.
    static std::optional<Needle> make(const QString &text);
    bool operator==(const Needle &other) const = default;
};

struct Snapshot
{
    QString box;     // squeezed text inside the input box
    QString history; // squeezed text of the rows above it
    bool operator==(const Snapshot &other) const = default;
};

QString squeeze(const QString &text);
// Non-overlapping, left to right, each match starting and ending on a character (grapheme
// cluster) boundary of the haystack; an empty needle occurs 0 times.
int occurrences(const QString &needle, const QString &haystack);
std::optional<Snapshot> snapshot(const QString &screen);
// For a tool that draws its input as a line opened by `marker` instead of between rules:
// the box is the last row opening with it (after blanks) and the rows under it up to the
// first blank one (the line wrapped); the history is every row above. None without such
// a row.
std::optional<Snapshot> lineSnapshot(const QString &screen, const QString &marker);

}
