#pragma once
// What the tab strip shows of its tabs: the active one, and whether a tab shows whole.

#include "QRVNTab.h"
#include "QRVNTerminalPane.h"

#include <QRect>
#include <QScrollArea>

inline QRVNTab *activeStripTab(const QRVNTerminalPane &pane)
{
    for (QRVNTab *tab : pane.tabViews()) {
        if (tab->isActive())
            return tab;
    }
    return nullptr;
}

// Whether all of the tab lies in the strip's visible part.
inline bool isWholeInView(const QRVNTerminalPane &pane, const QRVNTab *tab)
{
    const QWidget *viewport = pane.tabScroll()->viewport();
    return QRect(QPoint(), viewport->size()).contains(QRect(tab->mapTo(viewport, QPoint()), tab->size()));
}
