#pragma once
// One host connection's way from received bytes to requests: lines are cut, the first
// must carry the host token, the next request must be a good "hello", and only then are
// requests handed on. Protocol errors are answered here. It owns no socket and no thread
// (the server's reader drives it, and so does the fuzz target). QtCore only.

#include "Diagnostics/DiagLevel.h"
#include "Host/HostProtocol.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

class HostRequestGate
{
public:
    struct Hooks
    {
        // Whether a candidate token is the host's; none for a missing or non-text token.
        std::function<bool(const std::optional<QString> &token)> tokenMatches;
        // Queues one message to the peer.
        std::function<void(const QJsonObject &message)> send;
        // A good hello: the owner answers it and makes the peer a client.
        std::function<void(const QJsonObject &hello)> greet;
        // A request of a greeted peer.
        std::function<void(const QJsonObject &request)> dispatch;
        // A diagnostics event (subsystem "Host").
        std::function<void(DiagLevel level, const QString &kind, const QString &message,
                           const QMap<QString, QString> &details)> log;
    };

    explicit HostRequestGate(Hooks hooks, qsizetype maxLineBytes = HostProtocol::maxLineBytes);

    // Handles every line the bytes complete; false when the connection must close (after
    // whatever was to be said has been sent).
    bool feed(const char *data, qsizetype size);
    // One complete line; false when the connection must close.
    bool handleLine(const QByteArray &line);

    bool isAuthenticated() const { return m_authenticated; }
    bool isGreeted() const { return m_greeted; }

private:
    Hooks m_hooks;
    HostProtocol::LineSplitter m_splitter;
    bool m_authenticated = false;
    bool m_greeted = false;
};
