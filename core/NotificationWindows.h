#pragma once
// What the user notifications need of the project windows: each window's session manager,
// its top-level widget and a way to select a tab, in opening order, and the key one. The
// application shell provides them; host mode has none.

#include <QList>

#include <functional>

class QWidget;
class SessionManager;

class NotificationWindow
{
public:
    virtual ~NotificationWindow() = default;
    virtual SessionManager *sessionManager() const = 0;
    virtual QWidget *window() const = 0;
    // Shows the tab at that index of the manager's sessions (a hidden one comes back).
    virtual void switchToSession(qint64 index) = 0;
};

struct NotificationWindows
{
    std::function<QList<NotificationWindow *>()> all; // opening order
    std::function<NotificationWindow *()> key;        // the key window's, else the main one's
};
