/*
 * Carries MCP tool calls from an input descriptor to the application's local control socket and
 * writes the answers back as frames. serve() cuts the input into lines for the message handler,
 * which hands a "tools/call" back to startToolCall(); the thread started there runs
 * handleToolCall(), sendToApp() and exchange() and answers through the handler. These threads
 * share the request counter and the remembered fallback socket, both under the handler's out lock,
 * while the thread list has its own lock. setOutput() and setWatchdog() set their members without
 * a lock, so they belong before serve().
 */
#include "Orchestration/MCPBridgeRunner.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagStore.h"
#include "Orchestration/LineFramer.h"
#include "Orchestration/LocalAcceptLoop.h"
#include "Orchestration/MCPBridgeWatchdog.h"
#include "Orchestration/MCPToolDefinitions.h"
#include "Orchestration/OrchestrationToken.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const QString kSubsystem = QStringLiteral("MCPBridge");
// Counted in encoded bytes, not characters. Linux gives sun_path 108 bytes, so 103 also leaves
// room for the terminating zero; a longer path would overrun the copy in tryConnectSocket().
constexpr qsizetype kMaxSocketPathBytes = 103;

// These ids become the allowed values of the spawn tool's "agent" argument, in registry order.
// With no ids that argument carries no enum at all.
QStringList registryAgentIds()
{
    QStringList ids;
    for (const auto &provider : AgentRegistry::all())
        ids << provider->id();
    return ids;
}

// Splits the control sockets into two kinds by file name. The watchdog's socketProbe() spells the
// same prefix out itself, so both must change together.
QString hostPrefix()
{
    return QStringLiteral("orchestrator-host-");
}
} // namespace

MCPBridgeRunner::MCPBridgeRunner(const QString &session, const std::optional<QString> &sockPath,
                                 const std::optional<QString> &token)
    : m_session(session), m_sockPath(sockPath), m_token(token), m_output(writeFrameToStdout)
{
    // The output lambda looks m_output up for each frame, so a later setOutput() takes effect
    // without a new handler. Both lambdas hold this, so the runner must stay at its address for as
    // long as the handler lives.
    m_handler = std::make_unique<MCPMessageHandler>(
        MCPToolDefinitions::annotatedToolDefinitions(registryAgentIds()),
        [this](const QByteArray &frame) { m_output(frame); },
        [this](const QJsonValue &id, const QJsonObject &params) { startToolCall(id, params); });
    m_onGiveUp = [this](const QString &reason) { giveUp(reason); };
}

// Destroying a std::thread that is still joinable ends the process, and the call threads use
// m_handler, so they are joined before any member goes.
MCPBridgeRunner::~MCPBridgeRunner()
{
    joinToolCalls();
}

// Returns as soon as the thread runs, so the reader can take the next message while this call
// waits for the application. Replies may therefore leave in another order than their requests; the
// client matches them by id.
void MCPBridgeRunner::startToolCall(const QJsonValue &id, const QJsonObject &params)
{
    std::lock_guard lock(m_callsLock);
    // Finished calls are joined as new ones come, so a long-lived bridge holds no stacks
    // of calls long done.
    for (auto it = m_calls.begin(); it != m_calls.end();) {
        // The flag is set after handleToolCall() has returned, so this join waits only for the
        // thread's exit and not for a call in progress.
        if (it->done->load()) {
            it->thread.join();
            it = m_calls.erase(it);
        } else {
            ++it;
        }
    }
    // Shared between the thread and its list entry, because entries move when the vector grows or
    // shrinks and a pointer into one would go stale.
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_calls.push_back({std::thread([this, id, params, done] {
                           handleToolCall(id, params);
                           done->store(true);
                       }),
                       done});
}

// Takes the whole list under the lock and joins outside it. A second call finds an empty list, so
// serve() and the destructor can both call it. The wait has no limit of its own: a "merge" that
// waits for the owner holds it until the socket answers or closes.
void MCPBridgeRunner::joinToolCalls()
{
    std::vector<ToolCallThread> calls;
    {
        std::lock_guard lock(m_callsLock);
        calls.swap(m_calls);
    }
    for (ToolCallThread &call : calls)
        call.thread.join();
}

void MCPBridgeRunner::setOutput(MCPMessageHandler::Output output)
{
    m_output = std::move(output);
}

// The values only wait here until serve() builds the watchdog. An empty onGiveUp keeps the action
// already set; a replacement that returns leaves serve() reading, since it is giveUp() that ends
// the process.
void MCPBridgeRunner::setWatchdog(int intervalMs, double graceSeconds, std::function<void(const QString &)> onGiveUp)
{
    m_watchdogIntervalMs = intervalMs;
    m_watchdogGrace = graceSeconds;
    if (onGiveUp)
        m_onGiveUp = std::move(onGiveUp);
}

// One write may take only part of the frame, so the loop goes on from where it stopped: of 11
// bytes with 4 taken, the next write starts at offset 4 with 7 left. The line feed ends the
// message; compact JSON holds no raw one.
void MCPBridgeRunner::writeFrameToStdout(const QByteArray &frame)
{
    const QByteArray bytes = frame + '\n';
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(1, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

// Runs on the watchdog's thread while the reader may be blocked in read() and calls may be in
// flight. An orderly shutdown would have to join those threads and could wait without end, hence
// the immediate exit.
void MCPBridgeRunner::giveUp(const QString &reason)
{
    const QByteArray line = "[mcp-bridge] exiting: " + reason.toUtf8() + '\n';
    (void)!::write(2, line.constData(), size_t(line.size()));
    Diag::log(DiagLevel::info, QStringLiteral("mcp_bridge_exit"), kSubsystem, QStringLiteral("bridge exiting: ") + reason,
              {{QStringLiteral("orchestrator"), m_session}});
    // _Exit runs no destructors or exit handlers, so events not flushed here would be lost.
    Diag::store().flush();
    std::_Exit(0);
}

void MCPBridgeRunner::serve(int inputFd)
{
    std::unique_ptr<MCPBridgeWatchdog> watchdog;
    // Without a launch socket there is nothing to watch: the bridge still answers the handshake
    // and the tool list, each tool call fails in sendToApp(), and only the end of input stops it.
    if (m_sockPath) {
        // The application's sockets live next to the launch socket, in the runtime folder.
        watchdog = std::make_unique<MCPBridgeWatchdog>(
            MCPBridgeWatchdog::socketProbe(m_sockPath, QFileInfo(*m_sockPath).absolutePath()),
            MCPBridgeWatchdog::parentProbe(), m_onGiveUp, m_watchdogIntervalMs, m_watchdogGrace);
        watchdog->start();
    }
    // The pieces of a line over the limit go straight to the handler instead of being collected,
    // so a huge line does not cost its size in memory.
    LineFramer framer(MCPMessageHandler::maxLineBytes, [this](const char *data, qsizetype size, bool lineEnds) {
        m_handler->feedOversized(data, size, lineEnds);
    });
    // The size limits one read, not one line: a line of 4 MiB spans at least 64 reads and is put
    // together by the framer.
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(inputFd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of input; a read error other than an interruption ends the loop the same
        // way.
        if (n <= 0)
            break;
        for (const LineFramer::Piece &piece : framer.feed(buffer.data(), n))
            m_handler->handle(piece.line);
    }
    // The watchdog keeps running during this wait. If the application dies while a call without a
    // deadline is open, it can still end the process, which would not happen if it were stopped
    // first.
    joinToolCalls();
    if (watchdog)
        watchdog->stop();
    // Events of the last calls must reach the store before the process ends.
    Diag::store().flush();
}

// QJsonDocument holds only an object or an array, so any other value is wrapped in an array and
// the two brackets are cut off: true becomes [true], 6 bytes, and the middle 4 are the text.
QString MCPBridgeRunner::resultText(const QJsonValue &result)
{
    QByteArray json;
    if (result.isObject()) {
        json = QJsonDocument(result.toObject()).toJson(QJsonDocument::Compact);
    } else if (result.isArray()) {
        json = QJsonDocument(result.toArray()).toJson(QJsonDocument::Compact);
    } else {
        json = QJsonDocument(QJsonArray{result}).toJson(QJsonDocument::Compact);
        json = json.mid(1, json.size() - 2);
    }
    // A "/" can only stand inside a JSON string, so this escapes exactly those.
    json.replace("/", "\\/");
    return QString::fromUtf8(json);
}

// Has the shape of a failed reply from the application, so handleToolCall() treats a local failure
// and a remote one alike.
QJsonObject MCPBridgeRunner::failure(const QString &text)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

// Runs on the call's own thread. A missing or mistyped name or arguments becomes an empty string
// or object and is sent on, leaving the refusal to the application.
void MCPBridgeRunner::handleToolCall(const QJsonValue &id, const QJsonObject &params)
{
    const QJsonValue nameValue = params.value(QStringLiteral("name"));
    const QString tool = nameValue.isString() ? nameValue.toString() : QString();
    const QJsonValue argsValue = params.value(QStringLiteral("arguments"));
    const QJsonObject args = argsValue.isObject() ? argsValue.toObject() : QJsonObject();
    const QJsonObject reply = sendToApp(tool, args);
    QString text;
    bool isError = false;
    // Only the JSON value true counts as success; a 1, the string "true" or a missing "ok" takes
    // the failure path.
    if (reply.value(QStringLiteral("ok")) == QJsonValue(true)) {
        // A success without a result reads as an empty object, so the agent still gets valid JSON.
        text = resultText(reply.contains(QStringLiteral("result")) ? reply.value(QStringLiteral("result")) : QJsonObject());
    } else {
        const QJsonValue error = reply.value(QStringLiteral("error"));
        text = error.isString() ? error.toString() : QStringLiteral("unknown orchestration error");
        isError = true;
        // The log keeps at most 300 characters of the error, while the agent gets all of it.
        Diag::log(DiagLevel::warning, QStringLiteral("mcp_tool_failed"), kSubsystem,
                  QStringLiteral("orchestration tool call failed"),
                  {{QStringLiteral("tool"), tool}, {QStringLiteral("error"), text.left(300)},
                   {QStringLiteral("orchestrator"), m_session}});
    }
    // A failed tool call is still a JSON-RPC result, marked by isError, so that the agent can read
    // the text; protocol errors go through respondError() instead.
    m_handler->respond(id, {{QStringLiteral("content"),
                             QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                    {QStringLiteral("text"), text}}}},
                            {QStringLiteral("isError"), isError}});
}

// Tries the remembered fallback, then the launch socket, then a search of its folder. The first
// connection made settles the call: even a failed exchange is not repeated on another socket,
// because the application may already have acted on the request.
QJsonObject MCPBridgeRunner::sendToApp(const QString &tool, const QJsonObject &args)
{
    if (!m_sockPath)
        return failure(QStringLiteral("bridge launched without QRVN_ORCH_SOCK"));
    std::optional<Fallback> fallback;
    {
        // Only the copy is made under the lock. Connecting can take seconds, and holding it would
        // block all reply frames meanwhile.
        std::lock_guard lock(m_handler->outLock());
        fallback = m_fallback;
    }
    if (fallback) {
        if (const auto fd = connectSocket(fallback->path)) {
            const QJsonObject reply = exchange(*fd, tool, args, fallback->token);
            ::close(*fd);
            return reply;
        }
        std::lock_guard lock(m_handler->outLock());
        m_fallback.reset();
    }
    if (const auto fd = connectSocket(*m_sockPath)) {
        const QJsonObject reply = exchange(*fd, tool, args, m_token);
        ::close(*fd);
        return reply;
    }
    // The search stays with the launch socket's kind, so a bridge started for host mode does not
    // end up at an ordinary instance, or the reverse.
    const bool host = QFileInfo(*m_sockPath).fileName().startsWith(hostPrefix());
    if (const auto found = discoverLiveSocket(QFileInfo(*m_sockPath).absolutePath(), host)) {
        // The search closes its probing connection and returns just a path, so a new connection is
        // needed, and it can fail if the listener has gone since.
        if (const auto fd = connectSocket(*found)) {
            // A new instance has a new socket; the token stays in its file across runs.
            std::optional<QString> token = OrchestrationToken::read(OrchestrationToken::defaultPath());
            if (!token)
                token = m_token;
            {
                std::lock_guard lock(m_handler->outLock());
                // Stored before the exchange, which may last long, so that other calls can already
                // go straight to the new socket.
                m_fallback = Fallback{*found, token};
            }
            const QJsonObject reply = exchange(*fd, tool, args, token);
            ::close(*fd);
            return reply;
        }
    }
    return failure(QStringLiteral("Quorvane app is not reachable (is it running?)"));
}

// One connection carries one request line and one reply line; the caller closes it. An example
// request: {"args":{},"id":1,"session":"current","tool":"list"}, plus the token when there is one.
QJsonObject MCPBridgeRunner::exchange(int fd, const QString &tool, const QJsonObject &args,
                                      const std::optional<QString> &token)
{
    // "merge" and "close" wait for the owner, who has no deadline; a dead application is
    // the watchdog's to notice.
    const bool waitsForOwner = tool == QLatin1String("merge") || tool == QLatin1String("close");
    // Zero means no limit; the other tools get 900 s. The limit holds for each read, not for the
    // whole reply, so an answer that arrives in parts may take longer.
    timeval timeout{waitsForOwner ? 0 : 900, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    qint64 id = 0;
    {
        std::lock_guard lock(m_handler->outLock());
        id = ++m_nextSockId;
    }
    QJsonObject request{{QStringLiteral("id"), id},
                        {QStringLiteral("session"), m_session},
                        {QStringLiteral("tool"), tool},
                        {QStringLiteral("args"), args}};
    if (token)
        request.insert(QStringLiteral("token"), *token);
    QByteArray bytes = QJsonDocument(request).toJson(QJsonDocument::Compact);
    if (bytes.isEmpty())
        return failure(QStringLiteral("could not encode request"));
    bytes.append('\n');
    qsizetype written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
        // default kill the whole bridge with its other calls.
        const ssize_t n = ::send(fd, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A failed send still goes on to the read below, which picks up an answer sent before the
        // peer closed, or else reports that none came.
        if (n <= 0)
            break;
        written += n;
    }
    QByteArray reply;
    char chunk[8192];
    qsizetype lf = -1;
    while ((lf = reply.indexOf('\n')) < 0) {
        // Checked before each read of at most 8192 bytes, so the buffer never exceeds 16777216 +
        // 8192 bytes even if no line feed comes.
        if (reply.size() > maxReplyBytes)
            return failure(QStringLiteral("no response from app"));
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream, the receive timeout and a read error all end here with lf still -1.
        if (n <= 0)
            break;
        reply.append(chunk, n);
    }
    if (lf < 0)
        return failure(QStringLiteral("Quorvane app did not respond in time"));
    // The last chunk may bring a line feed that lies past the limit, which the check inside the
    // loop does not see.
    if (lf > maxReplyBytes)
        return failure(QStringLiteral("no response from app"));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(reply.left(lf), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return failure(QStringLiteral("no response from app"));
    return doc.object();
}

std::optional<int> MCPBridgeRunner::connectSocket(const QString &path)
{
    return tryConnectSocket(path, true).fd;
}

// On success the caller owns the descriptor, which is in blocking mode whichever way it was
// connected. An empty attempt covers all failures; busy tells the full queue apart, and only when
// not waiting.
MCPBridgeRunner::SocketAttempt MCPBridgeRunner::tryConnectSocket(const QString &path, bool wait)
{
    SocketAttempt attempt;
    const QByteArray encoded = QFile::encodeName(path);
    // A path that does not fit counts as one where nobody listens.
    if (encoded.size() > kMaxSocketPathBytes)
        return attempt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return attempt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // A listener that accepts nothing (its process stopped or wedged) lets a connect wait
    // without end once its backlog is full; the watchdog's tick and every tool call would
    // wait with it. Bounded, it counts as not accepting. Writes after it are not bounded.
    // A local stream socket without waiting connects at once or says EAGAIN.
    timeval bound{connectTimeoutSeconds, 0};
    if (wait)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // With waiting, EAGAIN means that the time ran out, which is a plain failure and not busy.
        attempt.busy = !wait && errno == EAGAIN;
        ::close(fd);
        return attempt;
    }
    // The send timeout that bounds connect() bounds send() too. Left on, it would cut off a large
    // request to a slow reader after 10 s, so it is cleared; the other branch restores blocking
    // mode for the same later use.
    if (wait) {
        timeval none{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    } else {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    // Whoever listens must be of this user before anything, the token above all, is sent:
    // the folder of a path handed down from an earlier run may be another user's by now.
    if (!LocalAcceptLoop::peerIsThisUser(fd)) {
        ::close(fd);
        return attempt;
    }
    attempt.fd = fd;
    return attempt;
}

// For example, with hostKind false "orchestrator-7.sock" is kept while "orchestrator-host-7.sock"
// and "orchestrator-7.lock" are dropped; with hostKind true only the second is kept.
QStringList MCPBridgeRunner::socketCandidates(const QStringList &names, bool hostKind)
{
    QStringList kept;
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("orchestrator-")) && name.endsWith(QLatin1String(".sock"))
            && name.startsWith(hostPrefix()) == hostKind)
            kept << name;
    }
    return kept;
}

// Newest first, and the search stops at the first live one, so older sockets are not contacted
// without need. Equal times keep the order of the input.
std::optional<QString> MCPBridgeRunner::pickMostRecentLiveSocket(QList<Candidate> candidates,
                                                                 const std::function<bool(const QString &)> &isAlive)
{
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.mtime > b.mtime; });
    for (const Candidate &c : candidates) {
        if (isAlive(c.path))
            return c.path;
    }
    return std::nullopt;
}

std::optional<QString> MCPBridgeRunner::discoverLiveSocket(const QString &directory, bool hostKind)
{
    QDir dir(directory);
    if (!dir.exists())
        return std::nullopt;
    QList<Candidate> candidates;
    // QDir::System is needed because a socket is not a regular file and would be left out of the
    // listing.
    for (const QString &name : socketCandidates(dir.entryList(QDir::System | QDir::Files | QDir::Hidden, QDir::Unsorted), hostKind)) {
        const QString path = directory + QLatin1Char('/') + name;
        struct stat st {};
        // A time far in the past puts an entry whose lstat fails, for instance because it was just
        // removed, behind all the others.
        QDateTime mtime = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC).addYears(-1000);
        // Seconds and nanoseconds become milliseconds: 5 s and 250000000 ns give 5250.
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
            mtime = QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
        candidates.append({path, mtime});
    }
    return pickMostRecentLiveSocket(candidates, [](const QString &path) {
        // Alive means that a connection is accepted, not that the file exists: a crashed instance
        // leaves its file behind. Each wedged candidate can cost the full connect timeout.
        const auto fd = connectSocket(path);
        if (!fd)
            return false;
        ::close(*fd);
        return true;
    });
}
