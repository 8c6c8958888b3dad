#pragma once
// One host connection's way from received bytes to requests: lines are cut, the client
// and the host prove to each other that they know the host token (HostAuth), the next
// request must be a good "hello", and only then are requests handed on. Protocol errors are answered here. It owns no socket and no thread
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
        // The host token the proofs are made with.
        std::function<QString()> token;
        // The host's nonce for one connection; a fresh random one when not set.
        std::function<QString()> nonce;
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
    std::optional<QString> m_clientNonce; // after the opening
    QString m_hostNonce;
    bool m_greeted = false;
};
