#include "Agent/Providers/AgentBinaryResolver.h"

#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/LoginShell.h"
#include "Platform/UserHome.h"
#include "ProcessRunner.h"
#include "ShellQuote.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>

#include <mutex>

namespace {
std::mutex &cacheLock()
{
    static std::mutex lock;
    return lock;
}

// Name -> the shell's answer; a name that maps to nothing was asked and not found.
QHash<QString, std::optional<QString>> &interactiveCache()
{
    static QHash<QString, std::optional<QString>> cache;
    return cache;
}

QString expandTilde(const QString &path)
{
    if (path == QLatin1String("~"))
        return UserHome::path();
    if (path.startsWith(QLatin1String("~/")))
        return UserHome::path() + path.mid(1);
    return path;
}
}

QString AgentBinaryResolver::resolveCommand(const QString &agentID, const QString &binaryName,
                                            const QString &augmentedPath,
                                            const QStringList &additionalLocations)
{
    QStringList candidates{QStringLiteral("/home/linuxbrew/.linuxbrew/bin/") + binaryName,
                           QStringLiteral("/usr/local/bin/") + binaryName};
    candidates += additionalLocations;
    candidates.append(UserHome::path() + QStringLiteral("/.local/bin/") + binaryName);
    return resolve(binaryName, candidates, augmentedPath, AgentBinaryOverride::path(agentID));
}

QString AgentBinaryResolver::resolve(const QString &name, const QStringList &extraLocations,
                                     const QString &augmentedPath,
                                     const std::optional<QString> &override)
{
    if (override) {
        const QString trimmed = override->trimmed();
        if (!trimmed.isEmpty()) {
            const QString expanded = expandTilde(trimmed);
            if (QDir::isAbsolutePath(expanded) && LoginShell::isExecutableFile(expanded))
                return expanded;
        }
    }
    if (const auto viaShell = resolveViaInteractiveShell(name))
        return *viaShell;
    const QStringList folders = augmentedPath.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &folder : folders) {
        // A relative folder names another place once the tab has changed into its project.
        if (!QDir::isAbsolutePath(folder))
            continue;
        const QString candidate = QDir(folder).filePath(name);
        if (LoginShell::isExecutableFile(candidate))
            return candidate;
    }
    for (const QString &candidate : extraLocations) {
        if (LoginShell::isExecutableFile(candidate))
            return candidate;
    }
    return name;
}

std::optional<QString> AgentBinaryResolver::resolveViaInteractiveShell(const QString &name)
{
    std::optional<std::optional<QString>> cached;
    {
        std::lock_guard<std::mutex> guard(cacheLock());
        const auto it = interactiveCache().constFind(name);
        if (it != interactiveCache().constEnd())
            cached = *it;
    }
    // A remembered path whose file has gone since (the tool moved by an update or a
    // reinstall, while a host runs for weeks) would launch nothing: the shell is asked again.
    if (cached && (!*cached || LoginShell::isExecutableFile(**cached)))
        return *cached;
    // The shell runs outside the lock: one slow start-up file stalls only this caller.
    // The "echo" ends a line that the start-up files left open (a greeting made with
    // printf), which would otherwise run into the answer and hide it. The question is
    // asked in a subshell without an alias or function of that name, which would hide
    // the executable on the shell's PATH.
    const std::optional<QString> output = runLoginShellCommand(
        QStringLiteral("echo; (") + LoginShell::withoutAliasOrFunction(name) + QStringLiteral("command -v ")
            + ShellQuote::word(name) + QLatin1Char(')'), true, 6.0);
    const std::optional<QString> answer = output ? firstExecutablePath(*output) : std::nullopt;
    std::lock_guard<std::mutex> guard(cacheLock());
    interactiveCache().insert(name, answer);
    return answer;
}

void AgentBinaryResolver::invalidateCache(const QString &name)
{
    std::lock_guard<std::mutex> guard(cacheLock());
    interactiveCache().remove(name);
}

void AgentBinaryResolver::invalidateAllCached()
{
    std::lock_guard<std::mutex> guard(cacheLock());
    interactiveCache().clear();
}

std::optional<QString> AgentBinaryResolver::runLoginShellCommand(const QString &command,
                                                                 bool interactive,
                                                                 double timeout)
{
    const ProcessRunner::Result result = LoginShell::runScript(command, interactive, std::nullopt, timeout);
    if (result.timedOut)
        return std::nullopt;
    // The runner has recorded "process_launch_failed" for a shell that did not start.
    if (result.exitCode == -1)
        return QString();
    return result.stdOut;
}

std::optional<QString> AgentBinaryResolver::firstExecutablePath(const QString &output)
{
    static const QRegularExpression csi(QStringLiteral("\\x1B\\[[0-9;?]*[\\x20-\\x2F]*[\\x40-\\x7E]"));
    static const QRegularExpression osc(QStringLiteral("\\x1B\\][^\\x07]*\\x07"));
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        QString line = *it;
        line.remove(csi);
        line.remove(osc);
        line = line.trimmed();
        if (line.startsWith(QLatin1Char('/')) && LoginShell::isExecutableFile(line))
            return line;
    }
    return std::nullopt;
}
