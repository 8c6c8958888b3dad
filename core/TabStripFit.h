#pragma once
// How wide each tab of the strip is drawn: every tab at its natural width while they all
// fit; when they do not, the tabs that may give way (file tabs) are narrowed together,
// widest first, but never below their floor. What still does not fit scrolls.

#include <QList>

namespace TabStripFit {
struct Tab
{
    int natural = 0; // the width that shows all of the tab's text
    int floor = 0;   // the narrowest it may be drawn; equal to natural for a tab that never gives way
};
// One width per tab, in the same order. `available` is the strip's visible width.
QList<int> widths(const QList<Tab> &tabs, int available);
}
