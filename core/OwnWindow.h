#pragma once
// Which session manager a view of a project window belongs to, and whether a session
// notification concerns it: views keep themselves current from posts that every
// window's manager makes, and skip those of the other windows.

class QWidget;
class SessionManager;

namespace OwnWindow {
// The manager of the view's window, else the current one (a view not yet in a window).
SessionManager *sessionManager(const QWidget *view);
// False only when the object is another window's manager: a post without object, or
// with an object of another kind, concerns every view.
bool isOwn(const QWidget *view, const void *object);
}
