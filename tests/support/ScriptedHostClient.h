#pragma once
// A host client for tests: records every request with its fields and answers each from
// a script, on a later turn as the real client does. An empty script answers with an
// empty reply (neither result nor error), which the link reads as malformed.

#include "Remote/HostClient.h"

#include <QTimer>

#include <deque>

class ScriptedHostClient : public HostClient
{
public:
    struct Sent
    {
        QString method;
        QJsonObject params;
    };
    QList<Sent> sent;
    std::deque<Reply> replies;
    int reconnects = 0; // calls of reconnectNow()

    void request(const QString &method, const QJsonObject &params, std::optional<double>, Completion completion) override
    {
        sent << Sent{method, params};
        Reply reply = replies.empty() ? Reply{} : replies.front();
        if (!replies.empty())
            replies.pop_front();
        QTimer::singleShot(0, this, [completion, reply] { completion(reply); });
    }

    void reconnectNow() override { ++reconnects; }

    // The host process the next connection reaches, as its hello names it.
    void setHostPid(qint64 pid)
    {
        HelloInfo info;
        info.pid = pid;
        setHello(info);
    }

    QStringList methods() const
    {
        QStringList names;
        for (const Sent &s : sent)
            names << s.method;
        return names;
    }

    static Reply ok(const QJsonObject &result) { return {QJsonValue(result), std::nullopt}; }
    static Reply failed(RequestError::Kind kind, const QString &hostText = QString())
    {
        return {std::nullopt, RequestError{kind, hostText}};
    }
};
