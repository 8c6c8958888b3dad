#include "GitRunner.h"

#include <mutex>

namespace {
std::mutex g_executableLock;
QString g_executable;
}

QString GitRunner::executable()
{
    std::lock_guard lock(g_executableLock);
    return g_executable.isEmpty() ? QStringLiteral("/usr/bin/git") : g_executable;
}

void GitRunner::setExecutableForTesting(const QString &path)
{
    std::lock_guard lock(g_executableLock);
    g_executable = path;
}

ProcessRunner::Result GitRunner::run(const QStringList &arguments, Limit limit, const Options &options)
{
    // Command-line config outranks the repository's, so a core.fsmonitor hook set in a
    // cloned repository never runs when we only look at it.
    QStringList args{QStringLiteral("-c"), QStringLiteral("core.fsmonitor=false")};
    args += arguments;
    std::optional<double> timeout;
    if (limit == Limit::status)
        timeout = 5.0;
    else if (limit == Limit::diff)
        timeout = 10.0;
    else if (limit == Limit::worktree)
        timeout = 60.0;
    return ProcessRunner::runAndWait(executable(), args, options.workingDirectory,
                                     options.environment, timeout, options.streams);
}

ProcessRunner::Environment GitRunner::environmentWithoutGitVariables()
{
    ProcessRunner::Environment env = ProcessRunner::currentEnvironment();
    for (auto it = env.begin(); it != env.end();)
        it = it.key().startsWith(QLatin1String("GIT_")) ? env.erase(it) : std::next(it);
    return env;
}

bool GitRunner::failedToStart(const ProcessRunner::Result &result)
{
    // The runner answers -1 for a launch failure; a child it could not kill is the only
    // other -1, and that one always comes with the time-out flag.
    return result.exitCode == -1 && !result.timedOut;
}

std::optional<QString> GitRunner::refuseOptionLike(const QString &what, const QString &name)
{
    if (!name.startsWith(QLatin1Char('-')))
        return std::nullopt;
    return QStringLiteral("refusing %1 '%2': a name beginning with '-' would be read as an option")
        .arg(what, name);
}
