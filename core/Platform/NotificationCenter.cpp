#include "NotificationCenter.h"

#include <QObject>

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const QString &name,
                                                               const void *object,
                                                               QObject *context,
                                                               Callback callback)
{
    ObserverId id;
    {
        std::lock_guard lock(m_mutex);
        id = m_nextId++;
        m_observers.push_back(
            {id, name, object, context, std::make_shared<Callback>(std::move(callback))});
    }
    if (context) {
        QObject::connect(context, &QObject::destroyed, [this, id] { removeObserver(id); });
    }
    return id;
}

void NotificationCenter::removeObserver(ObserverId id)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_observers, [id](const Observer &o) { return o.id == id; });
}

void NotificationCenter::removeObservers(QObject *context)
{
    if (!context)
        return;
    std::lock_guard lock(m_mutex);
    std::erase_if(m_observers, [context](const Observer &o) { return o.context == context; });
}

void NotificationCenter::post(const QString &name, const void *object,
                              const QVariantMap &userInfo)
{
    std::vector<std::pair<ObserverId, std::shared_ptr<Callback>>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const Observer &o : m_observers) {
            if (o.name == name && (o.object == nullptr || o.object == object))
                targets.emplace_back(o.id, o.callback);
        }
    }
    const Notification note{name, object, userInfo};
    for (auto &[id, callback] : targets) {
        // An earlier observer may have removed this one while being notified.
        bool stillRegistered;
        {
            std::lock_guard lock(m_mutex);
            stillRegistered = std::any_of(m_observers.begin(), m_observers.end(),
                                          [id](const Observer &o) { return o.id == id; });
        }
        if (stillRegistered)
            (*callback)(note);
    }
}
