#pragma once
// Tells the owner when a background session finished its turn or needs attention, keeps
// the count of sessions waiting for the owner on the launcher and in the window titles,
// brings a session's window and tab forward when its notice is clicked, and is the one way
// every component sends the owner a notice. In host mode a sink takes every notice.

#include "NotificationWindows.h"
#include "SessionState.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QUuid>

#include <functional>
#include <optional>

class DesktopNotifications;

class NotificationManager : public QObject
{
public:
    using Sink = std::function<void(const QString &title, const QString &body, const QString &identifier)>;

    static NotificationManager &shared();
    // bus: where the notification service is looked for (default: the session bus).
    explicit NotificationManager(std::optional<QDBusConnection> bus = std::nullopt, QObject *parent = nullptr);
    ~NotificationManager() override;

    // Host mode's channel to its clients; set before the shared instance is first used.
    static void setOwnerNoticeSink(Sink sink);
    static Sink ownerNoticeSink();

    // A session bus to post on; without one every notice is a system-log line.
    bool canUseNotifications() const;
    void setWindows(NotificationWindows windows);
    void requestAuthorization();
    // Any thread.
    void sendNotification(const QString &title, const QString &body, const QString &identifier);
    void updateDockBadge(int count);
    // The click on a notice: "<kind>-<session UUID>" brings that session forward.
    void handleActivation(const QString &identifier);

    int badgeCount() const { return m_badgeCount; }

private:
    void sessionsChanged();
    void post(const QString &title, const QString &body, const QString &identifier);
    void logNotice(const QString &title, const QString &body);

    DesktopNotifications *m_desktop = nullptr;
    NotificationWindows m_windows;
    QHash<QUuid, SessionState> m_previousStates;
    int m_badgeCount = 0;
    std::optional<int> m_launcherCount;
    bool m_toldWhyLogOnly = false;
};
