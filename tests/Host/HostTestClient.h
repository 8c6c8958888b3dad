#pragma once
// A client of an in-process host runtime: the messages the runtime pushed to it, and its
// requests answered as the server would answer them, later answers waited for.

#include "Host/HostRuntime.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTest>

class RecordingPeer : public HostPeer
{
public:
    QList<QJsonObject> sent;
    void send(const QJsonObject &message) override { sent << message; }
    QList<QJsonObject> events(const QString &name) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &message : sent) {
            if (message.value("event").toString() == name)
                found << message;
        }
        return found;
    }
    QStringList names() const
    {
        QStringList all;
        for (const QJsonObject &message : sent)
            all << message.value("event").toString();
        return all;
    }
};

// The reply as an object, or {"error": text} for a failure; a later answer is waited for
// on the main thread's events.
inline QJsonObject hostCall(HostRuntime &runtime, const QString &op, QJsonObject args,
                            const std::shared_ptr<HostPeer> &client)
{
    args.insert("op", op);
    const HostAnswer reply = runtime.handle(op, args, client);
    if (const auto *error = std::get_if<HostError>(&reply))
        return {{"error", error->description()}};
    if (const auto *result = std::get_if<QJsonObject>(&reply))
        return *result;
    auto answer = std::make_shared<std::optional<DeferredResponse::Outcome>>();
    std::get<DeferredResponse>(reply).work([answer](const DeferredResponse::Outcome &outcome) {
        QMetaObject::invokeMethod(qApp, [answer, outcome] { *answer = outcome; }, Qt::QueuedConnection);
    });
    if (!QTest::qWaitFor([&] { return answer->has_value(); }, 30000))
        return {{"error", "no deferred answer"}};
    if (const auto *error = std::get_if<HostError>(&**answer))
        return {{"error", error->description()}};
    return std::get<QJsonObject>(**answer);
}
