#pragma once
// Every tab of a pane's strip by position, file tabs after the sessions as the strip
// shows them: the keys that step through tabs (Ctrl+PgDn, Ctrl+Tab and their reverse)
// and Ctrl+Shift+digit go through here.

#include <QtGlobal>

class QRVNTerminalPane;

namespace PaneTabs {
// The tab at `ordinal`, 0 for the first; nothing past the last.
void switchTo(QRVNTerminalPane &pane, qint64 ordinal);
// The next (`step` 1) or previous (-1) tab from the shown one, round the ends.
void switchBy(QRVNTerminalPane &pane, int step);
}
