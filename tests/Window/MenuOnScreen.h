#pragma once
// Whether every item of an open menu can be reached with the pointer: the items stand in
// one column (a menu taller than the screen scrolls) and the menu is no wider than its
// screen.

#include <QAction>
#include <QMenu>
#include <QScreen>
#include <QSet>
#include <QString>

// Empty when every item can be reached, else what stands in the way.
inline QString menuOffScreen(const QMenu &menu)
{
    QSet<int> columns;
    for (QAction *action : menu.actions()) {
        if (action->isVisible())
            columns.insert(menu.actionGeometry(action).x());
    }
    const QRect screen = menu.screen()->availableGeometry();
    if (columns.size() > 1)
        return QStringLiteral("the items stand in %1 columns on a screen %2 wide, the menu %3 wide")
            .arg(columns.size())
            .arg(screen.width())
            .arg(menu.width());
    if (menu.width() > screen.width())
        return QStringLiteral("the menu is %1 wide on a screen %2 wide").arg(menu.width()).arg(screen.width());
    return {};
}
