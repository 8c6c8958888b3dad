#pragma once
// The host socket: a Unix stream socket in the private runtime folder that only this
// user's processes holding the host token may use. One I/O thread serves every
// connection with non-blocking descriptors (no thread per client): it accepts, reads,
// writes, refuses past a cap, and closes connections that do not authenticate in time or
// fall silent; greetings, requests and replies go through the runtime on the main thread.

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
    // Connections accepted and not yet closed.
    int connectionCount() const;

    struct Limits
    {
        // Open connections at most; past it the oldest unauthenticated one makes room, or
        // the newcomer is refused. 0: from the descriptor limit.
        int maxConnections = 0;
        // A connection must authenticate within this time.
        int authTimeoutMs = 10000;
        // An authenticated connection with nothing read or written for this long is closed;
        // a client's keep-alive ping comes every 20 s.
        int idleTimeoutMs = 120000;
    };
    // Before start(). The environment (QRVN_HOST_MAX_CONNECTIONS, QRVN_HOST_AUTH_TIMEOUT_MS,
    // QRVN_HOST_IDLE_TIMEOUT_MS) sets them for a whole host process.
    void setLimits(const Limits &limits);
    Limits limits() const;
    // Half the descriptors left beside the host's own, between 16 and 4096.
    static int defaultMaxConnections();
    // Descriptors connections never take. Qt gives every thread it starts an event
    // descriptor and aborts the process when it cannot have one, and the host's own work
    // (a file read, a git run, a terminal) needs a few too: a flood of silent peers must
    // not leave the rest of the host with none.
    static constexpr int descriptorHeadroom = 64;
    // A connection's descriptor numbered this or above is refused: the headroom below the
    // soft limit (half the limit, for a limit that small).
    static int descriptorCeiling();
    // Lifts the soft descriptor limit towards the hard one (up to 16384).
    static void raiseDescriptorLimit();

    // Socket in the mode 0600, created under a umask that lets no one else in between
    // bind and chmod; the folder is made 0700 when missing. Answers the descriptor.
    static std::variant<int, BindError> bindListening(const QString &path);
    // The machine's host name, "host" when the system gives none.
    static QString localHostName();

private:
    struct Core;
    std::shared_ptr<Core> d;
};
