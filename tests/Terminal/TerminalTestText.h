#pragma once
// The engine's rows and scrollback as text, for comparing with what a test expects.

#include "TerminalEngine.h"
#include "TerminalScreen.h"

#include <QStringList>

namespace TerminalTestText {
// Every visible row, trailing blanks trimmed, joined by "|".
inline QString dump(const TerminalEngine &engine)
{
    QStringList rows;
    for (int r = 0; r < engine.rows(); ++r)
        rows << engine.rowText(r);
    return rows.join(QLatin1Char('|'));
}

// Every scrollback line, oldest first, joined by "|".
inline QString history(const TerminalEngine &engine)
{
    QStringList lines;
    const TerminalScreen &screen = engine.screen();
    for (int i = 0; i < screen.scrollbackCount(); ++i)
        lines << TerminalScreen::lineText(screen.scrollbackLine(i), screen);
    return lines.join(QLatin1Char('|'));
}
}
