#pragma once
// Reads an agent's input box back from its screen text: the rows between the last two
// "─" rules are the box, the rows above them the conversation. Comparisons use squeezed
// text (every blank and line break removed), so wrapping and frame spacing don't matter.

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
// Non-overlapping, left to right; an empty needle occurs 0 times.
int occurrences(const QString &needle, const QString &haystack);
std::optional<Snapshot> snapshot(const QString &screen);

}
