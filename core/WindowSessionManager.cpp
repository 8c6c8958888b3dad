/*
 * Falls back from a view's own window controller to the current manager, and counts a notification
 * as foreign only when its object is a different manager.
 */
#include "WindowSessionManager.h"

#include "QRVNWindowController.h"
#include "SessionManager.h"

SessionManager *WindowSessionManager::of(const QWidget *view)
{
    if (QRVNWindowController *controller = QRVNWindowController::forWindow(view))
        return controller->sessionManager();
    return SessionManager::current();
}

bool WindowSessionManager::owns(const QWidget *view, const void *notificationObject)
{
    if (!notificationObject || !SessionManager::isInstance(notificationObject))
        return true;
    return notificationObject == of(view);
}
