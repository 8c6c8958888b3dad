#pragma once
// The desktop's notification service (org.freedesktop.Notifications) and launcher count
// (com.canonical.Unity.LauncherEntry) over D-Bus, in place of the macOS notification
// centre and Dock badge. Every call is asynchronous; nothing here waits on the bus.

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QDBusPendingCallWatcher;

class DesktopNotifications : public QObject
{
    Q_OBJECT
public:
    // Error texts come back as "<D-Bus error name>: <message>".
    using Done = std::function<void(const std::optional<QString> &error)>;

    // bus: the connection to speak on (default: the session bus).
    explicit DesktopNotifications(std::optional<QDBusConnection> bus = std::nullopt, QObject *parent = nullptr);
    ~DesktopNotifications() override;

    bool isConnected() const { return m_bus.isConnected(); }
    // Why notices cannot be shown here, when they cannot: no bus, or no service on it.
    std::optional<QString> unavailableReason() const;

    // Asks the service what it supports; done gets its error, if any. Calls made while a
    // question is out share its answer.
    void requestCapabilities(Done done);
    // Shows the notice; a later notice with the same identifier takes its place. The click
    // on it comes back as activated(identifier). done gets the bus error, if any. Until
    // the service has said whether it reads markup, notices wait for it to say so.
    void post(const QString &identifier, const QString &appName, const QString &title, const QString &body,
              Done done);
    // The launcher count of the desktop entry "application://<desktopId>.desktop".
    void setLauncherCount(const QString &desktopId, int count);

    // The body as the service renders it: &, < and > escaped when it reads markup, and
    // while that is unknown (a service that never answered the question).
    QString bodyText(const QString &body) const;
    static bool isServiceMissing(const QString &errorName);

Q_SIGNALS:
    void activated(const QString &identifier);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    QStringList m_capabilities;
    bool m_capabilitiesKnown = false;
    QHash<QString, uint> m_serverIDs;      // our identifier -> the service's id
    QHash<uint, QString> m_identifiers;    // the service's id -> our identifier
    // A notice posted while an earlier one with its identifier awaits the service's id
    // waits too: sent at once it would name no id to replace and stand beside the first.
    struct Waiting {
        QString appName, title, body;
        Done done;
    };
    QHash<QString, QList<Waiting>> m_waiting; // identifiers with a Notify in flight
    void postNow(const QString &identifier, Waiting notice);
    void send(const QString &identifier, const Waiting &notice);
    QList<Done> m_capabilityWaiters; // callers of the GetCapabilities call in flight
    QList<QPair<QString, Waiting>> m_heldForCapabilities; // notices posted before the answer
    std::optional<QString> m_missingService; // the error that showed no service answers
};
