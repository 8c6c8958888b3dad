#pragma once
// The control socket the crowns' bridges talk to: a Unix stream socket in the private
// runtime folder, one JSON request per line, each answered by the orchestration service.
// Only peers of this user with the token are served. Accepting runs on its own thread,
// each connection on a detached thread of its own, because a "close" or "merge" call
// waits for the owner without end and must not hold a pool's slot. So that idle or
// hostile peers cannot pile up threads, live connections are capped and a connection
// whose unfinished request stops growing, or whose peer stops taking its replies, is
// closed.

#include "Orchestration/ControlProtocol.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class OrchestrationServer
{
public:
    OrchestrationServer();
    virtual ~OrchestrationServer();
    OrchestrationServer(const OrchestrationServer &) = delete;
    OrchestrationServer &operator=(const OrchestrationServer &) = delete;

    // Listens on the socket at `path`, or the default path without one; nothing while
    // already listening. Binding happens before it returns, so a stop() right after it
    // cannot leave a socket listening.
    virtual void start(const std::optional<QString> &path = std::nullopt);
    // Ends the accept loop, closes the socket and removes its file. Connections already
    // served finish by themselves.
    virtual void stop();

    std::optional<QString> socketPath() const;
    QString token() const;
    bool isListening() const;

    // Who answers authorised requests; the orchestration service unless a test sets
    // another. Set it before start().
    void setHandler(ControlProtocol::Handler handler);

    // Connections past this many live ones are closed as soon as they are accepted.
    static constexpr int maxLiveConnections = 64;
    // How long an unfinished request line (an empty one included) may go without growing,
    // or a reply without the peer taking any of it, before the connection is closed. A
    // request being answered is never idle.
    static constexpr std::chrono::milliseconds defaultIdleTimeout{30000};
    // Tests shorten it; waits that begin after the call use the new time.
    void setIdleTimeout(std::chrono::milliseconds timeout);
    // Connections being served now.
    int liveConnections() const;

    // "orchestrator-<pid>.sock", in host mode "orchestrator-host-<pid>.sock".
    static QString socketFileName(qint64 pid, bool host);
    // The runtime folder joined with socketFileName for this process; none without a
    // private runtime folder.
    static std::optional<QString> defaultSocketPath();

    // The instance in use: a replacement a test set, else the one this build has.
    static OrchestrationServer &shared();
    static void setShared(OrchestrationServer *replacement);

private:
    struct Core;
    std::shared_ptr<Core> d;
};
