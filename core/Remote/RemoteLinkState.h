#pragma once
// The link of a remote tmux terminal (and of a tab mirroring a host session): connecting,
// connected, or disconnected with the way its remote command ended.

#include <QString>

#include <optional>

struct RemoteExit
{
    enum class Kind { failed, agentEnded, detached, connectionLost };
    Kind kind = Kind::connectionLost;
    qint32 code = 0; // only for failed

    static RemoteExit failed(qint32 code) { return {Kind::failed, code}; }
    static RemoteExit agentEnded() { return {Kind::agentEnded, 0}; }
    static RemoteExit detached() { return {Kind::detached, 0}; }
    static RemoteExit connectionLost() { return {Kind::connectionLost, 0}; }

    // The line shown in the terminal when the remote command ended.
    QString message(const QString &hostName) const;
    // The case name; a failure as "failed(code: N)".
    QString caseName() const;
    bool operator==(const RemoteExit &other) const
    {
        return kind == other.kind && (kind != Kind::failed || code == other.code);
    }
};

struct RemoteLinkState
{
    enum class Kind { disconnected, connecting, connected };
    Kind kind = Kind::connecting;
    std::optional<RemoteExit> exit; // present exactly when disconnected

    static RemoteLinkState connecting() { return {Kind::connecting, std::nullopt}; }
    static RemoteLinkState connected() { return {Kind::connected, std::nullopt}; }
    static RemoteLinkState disconnected(RemoteExit exit) { return {Kind::disconnected, exit}; }
    bool isDisconnected() const { return kind == Kind::disconnected; }
    bool operator==(const RemoteLinkState &other) const = default;
};
