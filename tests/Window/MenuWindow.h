#pragma once
// A window with the application's main menu bar, for tests that open its menus on a real
// X server.

#include "QRVNMainMenu.h"

#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QtTest>

struct MenuWindow
{
    QMainWindow window;
    QRVNMainMenu *menu = nullptr;

    MenuWindow()
    {
        window.resize(700, 420);
        auto *bar = new QMenuBar(&window);
        window.setMenuBar(bar);
        menu = new QRVNMainMenu(bar);
        window.show();
    }
    // Opens the application menu and returns its item of that title, or null.
    QAction *openAppMenuAt(const QString &title)
    {
        QMenu *appMenu = menu->appMenu();
        appMenu->popup(window.mapToGlobal(QPoint(20, 40)));
        if (!QTest::qWaitFor([appMenu] { return appMenu->isVisible(); }))
            return nullptr;
        for (QAction *action : appMenu->actions()) {
            if (action->text() == title)
                return action;
        }
        return nullptr;
    }
};
