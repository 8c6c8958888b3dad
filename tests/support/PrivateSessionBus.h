#pragma once
// A D-Bus daemon of the test's own, so notification tests never reach the desktop's bus,
// and the notification service a desktop would run on it: it records every Notify, can be
// told to fail, and sends clicks. Also listens for the launcher count signal.

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

class PrivateSessionBus
{
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    bool isRunning() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }
    // A new connection under its own name.
    QDBusConnection connect(const QString &name) const;
    // logind's PrepareForSleep(sleeping) signal, sent on `login` (a connection that owns
    // "org.freedesktop.login1" on this bus).
    static bool sendPrepareForSleep(const QDBusConnection &login, bool sleeping);

private:
    QProcess m_daemon;
    QString m_address;
    QString m_configPath;
};

class FakeNotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call
    {
        QString appName;
        uint replacesId = 0;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        uint id = 0;
    };

    explicit FakeNotificationService(const QDBusConnection &bus);
    bool isRegistered() const { return m_registered; }

    QList<Call> calls;
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    QString failWith; // a D-Bus error name every Notify answers with, when set

    // The owner clicks the notice with that id.
    void click(uint id);

public Q_SLOTS:
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout,
                const QDBusMessage &message);
    QStringList GetCapabilities();
    void CloseNotification(uint id);

private:
    QDBusConnection m_bus;
    bool m_registered = false;
    uint m_nextId = 1;
};

class LauncherListener : public QObject
{
    Q_OBJECT
public:
    explicit LauncherListener(const QDBusConnection &bus);
    QList<QPair<QString, QVariantMap>> updates;

public Q_SLOTS:
    void onUpdate(const QString &appUri, const QVariantMap &properties);

private:
    QDBusConnection m_bus;
};
