#pragma once
// The one object of a bridge process: reads MCP messages from standard input, answers
// the handshake and the tool list itself, and carries each tool call over the control
// socket to the application on a thread of its own. No Qt application object exists in
// this process; QtCore serves for JSON only.

#include "Orchestration/MCPMessageHandler.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class MCPBridgeRunner
{
public:
    MCPBridgeRunner(const QString &session, const std::optional<QString> &sockPath, const std::optional<QString> &token);
    ~MCPBridgeRunner();
    MCPBridgeRunner(const MCPBridgeRunner &) = delete;
    MCPBridgeRunner &operator=(const MCPBridgeRunner &) = delete;

    // Reads the descriptor to its end, then waits for every tool call in flight.
    void serve(int inputFd = 0);
    // Where reply frames go (standard output unless replaced).
    void setOutput(MCPMessageHandler::Output output);
    // The watchdog's tick and grace; the give-up action (default: log, flush, exit 0).
    void setWatchdog(int intervalMs, double graceSeconds, std::function<void(const QString &)> onGiveUp = {});

    void handleToolCall(const QJsonValue &id, const QJsonObject &params);
    QJsonObject sendToApp(const QString &tool, const QJsonObject &args);
    QJsonObject exchange(int fd, const QString &tool, const QJsonObject &args, const std::optional<QString> &token);

    // The text an agent reads for a tool's result: compact JSON with sorted keys, every
    // "/" written "\/".
    static QString resultText(const QJsonValue &result);
    static void writeFrameToStdout(const QByteArray &frame);

    // Connected, or none when nobody of this user listens at the path, or the listener
    // accepted nothing within connectTimeoutSeconds.
    static std::optional<int> connectSocket(const QString &path);
    // As connectSocket; without waiting, a listener whose queue of connections not yet
    // taken is full gives busy at once instead of a bounded wait.
    struct SocketAttempt
    {
        std::optional<int> fd;
        bool busy = false;
    };
    static SocketAttempt tryConnectSocket(const QString &path, bool wait);
    static constexpr int connectTimeoutSeconds = 10;
    static QStringList socketCandidates(const QStringList &names, bool hostKind);
    struct Candidate
    {
        QString path;
        QDateTime mtime;
    };
    static std::optional<QString> pickMostRecentLiveSocket(QList<Candidate> candidates,
                                                          const std::function<bool(const QString &)> &isAlive);
    static std::optional<QString> discoverLiveSocket(const QString &directory, bool hostKind);

    // A reply line longer than this is no reply.
    static constexpr qsizetype maxReplyBytes = qsizetype(16) << 20;

private:
    static QJsonObject failure(const QString &text);
    void startToolCall(const QJsonValue &id, const QJsonObject &params);
    void joinToolCalls();
    void giveUp(const QString &reason);

    QString m_session;
    std::optional<QString> m_sockPath;
    std::optional<QString> m_token;
    qint64 m_nextSockId = 0;
    struct Fallback
    {
        QString path;
        std::optional<QString> token;
    };
    std::optional<Fallback> m_fallback; // guarded by the handler's out lock
    MCPMessageHandler::Output m_output;
    std::unique_ptr<MCPMessageHandler> m_handler;
    struct ToolCallThread
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_callsLock;
    std::vector<ToolCallThread> m_calls;
    int m_watchdogIntervalMs = 15000;
    double m_watchdogGrace = 300;
    std::function<void(const QString &)> m_onGiveUp;
};
