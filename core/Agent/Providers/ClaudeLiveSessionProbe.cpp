/*
 * Runs Claude Code to list its open conversations and keeps the latest answer, a failed one
 * included, in one cache for the process. liveSessionIDs looks in the cache under the lock, lets
 * go of it while the tool runs, and takes it again to store the answer. Time comes from nowMs,
 * which tests can replace.
 */
#include "Agent/Providers/ClaudeLiveSessionProbe.h"

#include "Agent/Providers/AgentBinaryResolver.h"
#include "Platform/UserHome.h"
#include "ProcessRunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

namespace {
constexpr qint64 kCacheMilliseconds = 5000;

struct Cache
{
    // Guards both the entry and the clock.
    std::mutex lock;
    // The outer optional says whether something is cached, the inner one whether the answer was
    // known; the number is the time in milliseconds at which it was taken.
    std::optional<std::pair<std::optional<QSet<QString>>, qint64>> entry;
    std::function<qint64()> clock;
};

Cache &cache()
{
    static Cache instance;
    return instance;
}

qint64 nowMs()
{
    Cache &c = cache();
    {
        std::lock_guard guard(c.lock);
        // The clock runs with the lock held, so a test clock must not call back into this
        // namespace.
        if (c.clock)
            return c.clock();
    }
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

std::optional<QSet<QString>> probe(double timeout)
{
    const QString executable = AgentBinaryResolver::resolveCommand(
        QStringLiteral("claude"), QStringLiteral("claude"), qEnvironmentVariable("PATH"),
        {UserHome::path() + QStringLiteral("/.claude/local/claude")});
    // The resolver returns the bare name when it finds nothing, so a result without a leading
    // slash means there is no tool to ask.
    if (!executable.startsWith(QLatin1Char('/')))
        return std::nullopt;
    // The runner records a launch failure itself ("process_launch_failed").
    const ProcessRunner::Result result = ProcessRunner::runAndWait(
        executable, {QStringLiteral("agents"), QStringLiteral("--json")}, std::nullopt,
        std::nullopt, timeout);
    if (result.timedOut || result.exitCode != 0)
        return std::nullopt;
    return ClaudeLiveSessionProbe::parseSessionIDs(result.stdOut);
}
}

std::optional<QSet<QString>> ClaudeLiveSessionProbe::liveSessionIDs(double timeout)
{
    Cache &c = cache();
    // Read before the lock is taken: nowMs locks the same mutex, which is not recursive.
    const qint64 asked = nowMs();
    {
        std::lock_guard guard(c.lock);
        // An answer taken at 10000 serves until 14999 and is asked anew at 15000. The second test
        // drops an entry newer than `asked`, which happens when a test clock is set back or
        // another thread stored its answer after this one read the time.
        if (c.entry && asked - c.entry->second < kCacheMilliseconds && asked >= c.entry->second)
            return c.entry->first;
        c.entry.reset();
    }
    // The lock is free here, so a slow tool does not hold up other callers. Two callers that both
    // miss the cache each start the tool, and the last to finish leaves its answer.
    std::optional<QSet<QString>> answer = probe(timeout);
    // Read again so that the time the tool took does not count against the answer's lifetime.
    const qint64 taken = nowMs();
    std::lock_guard guard(c.lock);
    c.entry = std::make_pair(answer, taken);
    return answer;
}

// Takes a bare list or an object with an "agents" list. "[]" gives an empty set, meaning that
// nothing runs, while text of another shape gives an absent answer.
std::optional<QSet<QString>> ClaudeLiveSessionProbe::parseSessionIDs(const QString &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    QJsonArray agents;
    if (document.isArray())
        agents = document.array();
    else if (document.isObject()
             && document.object().value(QStringLiteral("agents")).isArray())
        agents = document.object().value(QStringLiteral("agents")).toArray();
    else
        return std::nullopt;
    QSet<QString> ids;
    for (const QJsonValue &agent : agents) {
        if (!agent.isObject())
            return std::nullopt; // only lists of objects are agent lists
        const QJsonValue id = agent.toObject().value(QStringLiteral("sessionId"));
        // An entry without a usable id is passed over and does not spoil the rest of the list.
        if (id.isString() && !id.toString().isEmpty())
            ids.insert(id.toString());
    }
    return ids;
}

void ClaudeLiveSessionProbe::setClockForTesting(std::function<qint64()> clock)
{
    std::lock_guard guard(cache().lock);
    cache().clock = std::move(clock);
}

void ClaudeLiveSessionProbe::resetCacheForTesting()
{
    std::lock_guard guard(cache().lock);
    cache().entry.reset();
}
