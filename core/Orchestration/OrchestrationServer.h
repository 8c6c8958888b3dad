#pragma once
// The control socket the crowns' bridges talk to. This build has no orchestration server
// yet: starting logs that once, stopping does nothing.

#include <QString>

#include <optional>

class OrchestrationServer
{
public:
    virtual ~OrchestrationServer();
    // Listens on the socket at `path`, or the default path without one.
    virtual void start(const std::optional<QString> &path = std::nullopt);
    // Closes the socket and removes its file.
    virtual void stop();

    // The instance in use: a replacement a test set, else the one this build has.
    static OrchestrationServer &shared();
    static void setShared(OrchestrationServer *replacement);
};
