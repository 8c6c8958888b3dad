#pragma once
// Named broadcasts inside the process ("QRVNSessionsDidChange", ...). Delivery is
// synchronous on the posting thread. An observer that names an object only hears posts
// made with that object; one that names none hears every post of the name. Observers go
// away with their context object.

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QObject;

struct Notification
{
    QString name;
    const void *object = nullptr;
    QVariantMap userInfo;
};

class NotificationCenter
{
public:
    using Callback = std::function<void(const Notification &)>;
    using ObserverId = quint64;

    static NotificationCenter &defaultCenter();

    // object == nullptr observes every post of the name. The observer is removed when
    // context is destroyed; context may be nullptr for observers removed by id.
    ObserverId addObserver(const QString &name, const void *object, QObject *context,
                           Callback callback);
    void removeObserver(ObserverId id);
    void removeObservers(QObject *context);
    void post(const QString &name, const void *object = nullptr,
              const QVariantMap &userInfo = {});

private:
    struct Observer
    {
        ObserverId id;
        QString name;
        const void *object;
        QObject *context;
        std::shared_ptr<Callback> callback;
    };
    std::mutex m_mutex;
    std::vector<Observer> m_observers;
    ObserverId m_nextId = 1;
};
