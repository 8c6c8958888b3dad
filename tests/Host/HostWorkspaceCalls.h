#pragma once
// The file service's requests answered straight by a runtime, deferred answers awaited
// while the main thread's event loop runs, and a peer that records what it is sent.

#include "Host/HostPeer.h"
#include "Host/HostRuntime.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QThread>

#include <memory>

class WatchingPeer : public HostPeer
{
public:
    void send(const QJsonObject &message) override
    {
        QMutexLocker locker(&m_lock);
        m_sent << message;
    }
    QList<QJsonObject> events(const QString &name) const
    {
        QMutexLocker locker(&m_lock);
        QList<QJsonObject> found;
        for (const QJsonObject &message : m_sent) {
            if (message.value(QStringLiteral("event")).toString() == name)
                found << message;
        }
        return found;
    }
    void clear()
    {
        QMutexLocker locker(&m_lock);
        m_sent.clear();
    }

private:
    mutable QMutex m_lock;
    QList<QJsonObject> m_sent;
};

// The reply as an object, or {"error": text} for a failure; {"error": "no answer"} when a
// deferred answer did not come within a minute (a loaded machine can take many seconds to
// read and encode a file of megabytes). `deferred` tells how it came.
inline QJsonObject callHost(HostRuntime &runtime, const QString &op, QJsonObject args,
                            const std::shared_ptr<HostPeer> &client = nullptr, bool *deferred = nullptr)
{
    args.insert(QStringLiteral("op"), op);
    HostAnswer reply = runtime.handle(op, args, client);
    if (deferred)
        *deferred = std::holds_alternative<DeferredResponse>(reply);
    if (auto *later = std::get_if<DeferredResponse>(&reply)) {
        struct Box
        {
            QMutex lock;
            std::optional<DeferredResponse::Outcome> outcome;
        };
        auto box = std::make_shared<Box>();
        later->work([box](const DeferredResponse::Outcome &outcome) {
            QMutexLocker locker(&box->lock);
            box->outcome = outcome;
        });
        const QDeadlineTimer deadline(60000);
        for (;;) {
            {
                QMutexLocker locker(&box->lock);
                if (box->outcome) {
                    reply = std::visit([](const auto &value) -> HostAnswer { return value; }, *box->outcome);
                    break;
                }
            }
            if (deadline.hasExpired())
                return {{QStringLiteral("error"), QStringLiteral("no answer")}};
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
        }
    }
    if (const auto *error = std::get_if<HostError>(&reply))
        return {{QStringLiteral("error"), error->description()}};
    return std::get<QJsonObject>(reply);
}
