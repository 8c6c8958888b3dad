/*
 * Looks the session up by id in the controller's current list, then shows the window and selects
 * the tab.
 */
#include "SessionInWindow.h"

#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"

#include <QWidget>

bool SessionInWindow::show(QRVNWindowController *controller, const QUuid &sessionID)
{
    if (!controller)
        return false;
    SessionManager *manager = controller->sessionManager();
    const QList<Session *> &sessions = manager->sessions();
    qint64 index = -1;
    for (qint64 i = 0; i < sessions.size(); ++i) {
        if (sessions.at(i)->id() == sessionID) {
            index = i;
            break;
        }
    }
    // Checked before the window is touched, so a stale id brings nothing forward.
    if (index < 0)
        return false;
    QWidget *window = controller->window();
    window->show();
    window->raise();
    // A Wayland compositor may refuse the focus; the tab still switches.
    window->activateWindow();
    // Manager and pane get the same position, so both turn to one session.
    manager->switchTo(index);
    controller->terminalPane()->switchToSession(index);
    return true;
}
