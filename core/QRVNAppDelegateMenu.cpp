// The main menu's place in the application: built at launch, then given to each window.

#include "QRVNAppDelegate.h"

#include "QRVNMainMenu.h"
#include "QRVNProjectLauncher.h"
#include "QRVNWindowController.h"

#include <QMenuBar>
#include <QWidget>

void QRVNAppDelegate::buildMenuBar()
{
    m_menuBarBuilt = true;
    for (QRVNWindowController *controller : std::as_const(m_windowControllers))
        attachMenuBar(controller->window());
    if (m_launcher)
        attachMenuBar(m_launcher->window());
}

void QRVNAppDelegate::attachMenuBar(QWidget *window)
{
    // Before launch step 11, or with that step replaced in a test, windows have none.
    if (!m_menuBarBuilt || !window || window->findChild<QMenuBar *>(QString(), Qt::FindDirectChildrenOnly))
        return;
    QRVNMainMenu::attach(window);
}
