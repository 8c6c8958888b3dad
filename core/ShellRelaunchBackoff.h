#pragma once
// When a plain shell tab's shell ended, whether and after how long it starts again: at
// once-ish (0.3 s) as a rule, longer when it keeps ending, and not at all after five exits
// within ten seconds (a broken start-up file would otherwise spin forever).

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class ShellRelaunchBackoff
{
public:
    static constexpr double baseDelay = 0.3;
    static constexpr int maxExits = 5;
    static constexpr double window = 10.0;

    // The delay in seconds before the next start, or none: stop relaunching.
    std::optional<double> noteExit(const QDateTime &now);
    bool gaveUp() const { return m_gaveUp; }
    // The line shown in the terminal when relaunching stops.
    static QString gaveUpMessage();

private:
    QList<QDateTime> m_exits;
    bool m_gaveUp = false;
};
