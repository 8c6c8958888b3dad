#pragma once
// The Claude limits' last resort: runs `claude -p /usage` (no MCP servers) at most once
// every 5 minutes, for at most 25 s, and reads the printed usage screen. Blocks the
// calling thread while the tool runs; never call it on the main thread.

#include "Agent/Limits/AgentLimits.h"
#include "ProcessRunner.h"

#include <QDateTime>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

class ClaudeUsageCLIProbe
{
public:
    using Now = std::function<QDateTime()>;
    using ResolveBinary = std::function<std::optional<QString>()>;
    using RunCommand = std::function<ProcessRunner::Result(const QString &executable, const QStringList &arguments,
                                                           const std::optional<QString> &directory, double timeout)>;

    explicit ClaudeUsageCLIProbe(double minInterval = 300, double timeout = 25, Now now = {},
                                 ResolveBinary resolveBinary = {}, RunCommand runCommand = {});

    std::optional<AgentLimits> fetch();

    static QStringList arguments();
    // The tool on PATH or at ~/.claude/local/claude, as an absolute path.
    static std::optional<QString> resolveClaudeBinary();
    // "usage-probe" in this build's data folder, made when missing; absent if it cannot be.
    static std::optional<QString> workingDirectory();

private:
    const double m_minInterval;
    const double m_timeout;
    const Now m_now;
    const ResolveBinary m_resolveBinary;
    const RunCommand m_runCommand;
    std::mutex m_lock;
    std::optional<QDateTime> m_lastRunAt;
};
