#pragma once
// What the user notifications need of the project windows: each window's session manager,
// its title, a way to bring it forward and to select a tab, in opening order, and the key
// one. The application shell provides them; host mode has none, and runs without the
// widget libraries, so nothing here names a widget.

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class SessionManager;

class NotificationWindow
{
public:
    virtual ~NotificationWindow() = default;
    virtual SessionManager *sessionManager() const = 0;
    // Nothing when the window is gone.
    virtual std::optional<QString> windowTitle() const = 0;
    virtual void setWindowTitle(const QString &title) = 0;
    // Shows, raises and activates the window.
    virtual void bringToFront() = 0;
    // Shows the tab at that index of the manager's sessions (a hidden one comes back).
    virtual void switchToSession(qint64 index) = 0;
};

struct NotificationWindows
{
    std::function<QList<NotificationWindow *>()> all; // opening order
    std::function<NotificationWindow *()> key;        // the key window's, else the main one's
};
