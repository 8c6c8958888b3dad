/*
 * Gets limits by running the command-line tool and handing its output to the usage screen parser.
 * A fetch passes the interval check, finds the tool, runs it in a folder of its own and parses
 * what it printed; failing at any step yields an absent result, which callers cannot tell from a
 * call that came too early. The clock, the lookup and the run are replaceable functions.
 */
#include "Agent/Limits/ClaudeUsageCLIProbe.h"

#include "Agent/Limits/ClaudeUsageCLI.h"
#include "Agent/Providers/AgentBinaryResolver.h"
#include "Diagnostics/Diag.h"
#include "Platform/SystemLog.h"
#include "Platform/UserHome.h"
#include "ProductIdentity.h"

#include <QDir>
#include <QFileInfo>

// Null functions are replaced by the real ones here, so fetch() can call all three unchecked.
ClaudeUsageCLIProbe::ClaudeUsageCLIProbe(double minInterval, double timeout, Now now,
                                         ResolveBinary resolveBinary, RunCommand runCommand)
    : m_minInterval(minInterval)
    , m_timeout(timeout)
    , m_now(now ? std::move(now) : Now(&QDateTime::currentDateTimeUtc))
    , m_resolveBinary(resolveBinary ? std::move(resolveBinary) : ResolveBinary(&ClaudeUsageCLIProbe::resolveClaudeBinary))
    , m_runCommand(runCommand ? std::move(runCommand)
                              : RunCommand([](const QString &executable, const QStringList &arguments,
                                              const std::optional<QString> &directory, double timeout) {
                                    return ProcessRunner::runAndWait(executable, arguments, directory,
                                                                     std::nullopt, timeout);
                                }))
{
}

// The strict flag limits the tool to the servers in the given configuration, whose list is empty,
// so servers the user has set up are not started.
QStringList ClaudeUsageCLIProbe::arguments()
{
    return {QStringLiteral("-p"), QStringLiteral("/usage"), QStringLiteral("--strict-mcp-config"),
            QStringLiteral("--mcp-config"), QStringLiteral("{\"mcpServers\":{}}")};
}

std::optional<AgentLimits> ClaudeUsageCLIProbe::fetch()
{
    {
        // The lock covers only the check and the stamp, not the run: a second thread arriving
        // meanwhile sees the fresh stamp and returns at once instead of waiting. With the default
        // 300 s, a call after 299999 ms is refused and one after 300000 ms runs.
        std::lock_guard<std::mutex> lock(m_lock);
        const QDateTime now = m_now();
        if (m_lastRunAt) {
            const qint64 elapsedMs = m_lastRunAt->msecsTo(now);
            // A stamp in the future (the clock went back) counts as due.
            if (elapsedMs >= 0 && elapsedMs < qint64(m_minInterval * 1000))
                return std::nullopt;
        }
        // Stamped first: an attempt that finds no tool or fails also holds off the next.
        m_lastRunAt = now;
    }
    const std::optional<QString> binary = m_resolveBinary();
    if (!binary)
        return std::nullopt;
    const ProcessRunner::Result result = m_runCommand(*binary, arguments(), workingDirectory(), m_timeout);
    // Tested before the exit code, so a timeout is logged as such and partial output is not
    // parsed.
    if (result.timedOut) {
        Diag::log(DiagLevel::warning, QStringLiteral("limits_cli_timeout"), QStringLiteral("Limits"),
                  QStringLiteral("/usage CLI probe timed out"),
                  {{QStringLiteral("timeout_s"), QString::number(qint64(m_timeout))}});
        return std::nullopt;
    }
    if (result.exitCode != 0) {
        Diag::log(DiagLevel::warning, QStringLiteral("limits_cli_failed"), QStringLiteral("Limits"),
                  QStringLiteral("/usage CLI probe exited non-zero"),
                  {{QStringLiteral("exit_code"), QString::number(result.exitCode)}});
        return std::nullopt;
    }
    const std::optional<AgentLimits> limits =
        ClaudeUsageCLI::parse(result.stdOut + result.stdErr, QDateTime::currentDateTimeUtc());
    if (!limits) {
        SystemLog::write(SystemLog::Level::Info, QStringLiteral("ClaudeLimits"),
                         QStringLiteral("/usage CLI probe produced no recognizable limits"));
    }
    return limits;
}

std::optional<QString> ClaudeUsageCLIProbe::resolveClaudeBinary()
{
    const QString path = qEnvironmentVariable("PATH");
    const QString found = AgentBinaryResolver::resolveCommand(
        QStringLiteral("claude"), QStringLiteral("claude"), path,
        {UserHome::path() + QStringLiteral("/.claude/local/claude")});
    // Only an absolute path counts as found, so a bare command name is not run.
    if (!found.startsWith(QLatin1Char('/')))
        return std::nullopt;
    return found;
}

std::optional<QString> ClaudeUsageCLIProbe::workingDirectory()
{
    const QString folder = ProductIdentity::current().appSupportDirPath() + QStringLiteral("/usage-probe");
    QDir().mkpath(folder);
    // This test decides, not mkpath()'s result: it also catches a plain file standing in the
    // folder's place.
    if (!QFileInfo(folder).isDir())
        return std::nullopt;
    return folder;
}
