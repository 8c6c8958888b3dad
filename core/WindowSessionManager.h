#pragma once
// The session manager a view of a project window works for, and whether a session
// notification is meant for that window.

class QWidget;
class SessionManager;

namespace WindowSessionManager {
// The manager of the view's project window; outside one, the key window's.
SessionManager *of(const QWidget *view);
// True unless the notification's object is another window's manager: posts without an
// object, or with an object that is no manager, count for every window.
bool owns(const QWidget *view, const void *notificationObject);
}
