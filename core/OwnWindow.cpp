/*
 * Looks up a view's session manager afresh at each call, so the answer follows the view into the
 * window it currently sits in.
 */
#include "OwnWindow.h"

#include "QRVNWindowController.h"
#include "SessionManager.h"

SessionManager *OwnWindow::sessionManager(const QWidget *view)
{
    if (QRVNWindowController *controller = QRVNWindowController::forWindow(view))
        return controller->sessionManager();
    return SessionManager::current();
}

bool OwnWindow::isOwn(const QWidget *view, const void *object)
{
    if (!object || !SessionManager::isInstance(object))
        return true;
    return object == sessionManager(view);
}
