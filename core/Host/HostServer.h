#pragma once
// The host socket: a Unix stream socket in the private runtime folder that only this
// user's processes holding the host token may use. Accepting runs on a thread of its
// own, each connection on its own reader thread and write queue; greetings, requests and
// replies go through the runtime on the main thread.

#include <QString>

#include <memory>
#include <optional>
#include <variant>

class HostRuntime;

class HostServer
{
public:
    struct BindError
    {
        QString message;
    };

    // The token comes from "host-token" in configDir (made when missing). Without a
    // socket path the server binds HostSocketPath::serverPath(). The runtime is held
    // weakly: once it is gone, requests are answered "host is shutting down".
    HostServer(const QString &configDir, HostRuntime *runtime,
               const std::optional<QString> &socketPath = std::nullopt);
    ~HostServer(); // close()
    HostServer(const HostServer &) = delete;
    HostServer &operator=(const HostServer &) = delete;

    // Binds (replacing a stale socket file) and starts accepting.
    std::optional<BindError> start();
    // Stops accepting, removes the socket file and shuts every connection down.
    void close();

    QString socketPath() const;
    bool tokenMatches(const std::optional<QString> &candidate) const;
    // Accepted connections whose reader has not finished yet.
    int connectionCount() const;

    // Socket in the mode 0600, created under a umask that lets no one else in between
    // bind and chmod; the folder is made 0700 when missing. Answers the descriptor.
    static std::variant<int, BindError> bindListening(const QString &path);
    // The machine's host name, "host" when the system gives none.
    static QString localHostName();

private:
    struct Core;
    std::shared_ptr<Core> d;
};
