/*
 * Turns one Codex conversation's rollout file into usage snapshots and stall reports for its
 * owner. The constructor queues a resolver that looks for the file; once found, a tailer replays
 * it from the start and hands each batch of new lines to consume, which updates the counters and
 * posts a snapshot to the main thread. Account limits and failed-login hits arrive through two
 * subscriptions and hop onto the same serial queue, so the counters need no lock. Stopping drops
 * the subscriptions first, then the claim, resolver and tailer.
 */
#include "Agent/Watchers/CodexUsageWatcher.h"

#include "Agent/Limits/AgentLimitsService.h"
#include "Agent/Limits/LimitsClock.h"
#include "Agent/Limits/UsageSnapshot.h"
#include "Agent/Watchers/CodexAuthLogWatcher.h"
#include "Agent/Watchers/CodexRolloutLocator.h"
#include "Agent/Watchers/CodexRolloutResolver.h"
#include "Agent/Watchers/CodexStallDetector.h"
#include "Agent/Watchers/InternetDateTime.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Agent/Watchers/StallChannel.h"
#include "Agent/Watchers/TranscriptClaims.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

#include <QJsonDocument>
#include <utility>

namespace {

std::optional<double> doubleValue(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

// Missing, non-numeric and fractional values all count as 0: 12.0 gives 12, while 12.5 fails the
// round trip through qint64 and gives 0.
qint64 integerOf(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    return number == double(qint64(number)) ? qint64(number) : 0;
}

// Without a readable time the callers differ: consume ignores the reply as a sign of life, while
// the limits are still taken and count their reset from now.
std::optional<QDateTime> recordTime(const QJsonObject &record)
{
    const QJsonValue timestamp = record.value(QLatin1String("timestamp"));
    if (!timestamp.isString())
        return std::nullopt;
    return InternetDateTime::read(timestamp.toString());
}

// Only used_percent is required; a window without any reset field is still returned, with its
// reset left unset. An absolute resets_at wins over the relative resets_in_seconds.
std::optional<LimitWindow> rolloutWindow(const QJsonObject &window, const std::optional<QDateTime> &recordedAt,
                                         const QDateTime &now)
{
    const std::optional<double> used = doubleValue(window.value(QLatin1String("used_percent")));
    if (!used)
        return std::nullopt;
    LimitWindow limit;
    limit.usedPercent = *used;
    if (const auto resetsAt = doubleValue(window.value(QLatin1String("resets_at")))) {
        limit.resetsAt = LimitsClock::dateFromSeconds(*resetsAt);
    } else if (const auto resetsIn = doubleValue(window.value(QLatin1String("resets_in_seconds")))) {
        // The rollout is replayed from its start: counting an old record's seconds from
        // now would move its window's reset by the record's age.
        const QDateTime from = recordedAt.value_or(now);
        // Dividing by 1000.0 keeps the fraction: a record made at 1,000,500 ms with 300 seconds
        // left resets at second 1300.5, whenever it is read.
        limit.resetsAt = LimitsClock::dateFromSeconds(from.toMSecsSinceEpoch() / 1000.0 + *resetsIn);
    }
    return limit;
}

}

// The watcher holds this by shared_ptr, and every queued callback holds it weakly, so work that
// comes due after the watcher is gone finds nothing to lock and does nothing.
struct CodexUsageWatcher::State
{
    State(const Options &opts, AgentLimitsService *limits, CodexAuthLogWatcher *log, const QDateTime &now,
          UpdateHandler update)
        : options(opts)
        , limitsService(limits)
        , authLog(log)
        , onUpdate(std::move(update))
        , startTime(now)
        , stall(StallChannel::make(QStringLiteral("com.quorvane.codex-usage-watcher"), now))
        , claimOwner(opts.claimOwner.value_or(QUuid::createUuid()))
    {
    }

    const Options options;
    AgentLimitsService *const limitsService;
    CodexAuthLogWatcher *const authLog;
    const UpdateHandler onUpdate;
    const QDateTime startTime;
    const std::shared_ptr<StallChannel> stall;
    // This watcher's hold on its rollout: Codex cannot be told its id, so the rollout is
    // found as the newest of the folder that no other tab follows.
    const QUuid claimOwner;

    // Main thread only.
    std::optional<QUuid> limitsToken;
    std::optional<QUuid> authLogToken;

    // Queue only.
    qint64 totalTokensIn = 0;
    // Includes the reasoning tokens, which the rollout counts in a field of their own.
    qint64 totalTokensOut = 0;
    // Shown until a turn_context record names the model in use.
    QString latestModel = QStringLiteral("gpt-5");
    std::optional<QString> sessionID;
    std::optional<QString> rolloutPath;
    // Turn errors logged before the rollout is found: a refused first turn is logged
    // within seconds, and on a busy machine the rollout may be found only after that.
    QList<CodexStallDetector::Hit> earlyHits;
    // Bounds the wait for a rollout that may never turn up; the oldest hit gives way to the
    // newest.
    static constexpr qsizetype kMaxEarlyHits = 32;
    std::optional<AgentLimits> latestLimits;
    struct Pending
    {
        AgentLimits limits;
        std::optional<QDateTime> observedAt;
    };
    // The last limits seen in the current batch; consume hands them on after its loop and clears
    // them, so a long replay reaches the limits service once per batch instead of once per record.
    std::optional<Pending> pendingRolloutLimits;
    std::optional<double> latestContextPercent;
    std::unique_ptr<CodexRolloutResolver> resolver;
    std::unique_ptr<JSONLTailer> tailer;

    bool stopped() const { return stall->isStopped(); }

    // Called on the queue by the resolver when it has found the file. The session id has to be
    // read before the early hits are replayed, since takeHit compares against it and would
    // otherwise only put them back.
    void startWatching(const std::shared_ptr<State> &self, const QString &path)
    {
        if (stopped())
            return;
        rolloutPath = path;
        TranscriptClaims::claim(path, claimOwner);
        sessionID = CodexRolloutLocator::sessionID(path);
        if (sessionID)
            emitSnapshot(self);
        // Emptied before the loop because takeHit may append to earlyHits while the id is still
        // unknown, which would change the list being walked.
        const QList<CodexStallDetector::Hit> held = std::exchange(earlyHits, {});
        for (const CodexStallDetector::Hit &hit : held)
            takeHit(hit);
        const std::weak_ptr<State> weak = self;
        // Reading from offset 0 recovers the totals, model and limits of a resumed conversation;
        // what its old replies must not trigger is filtered by time in consume.
        tailer = std::make_unique<JSONLTailer>(path, stall->queue()->context(), 0, [weak](const QStringList &lines) {
            if (const auto me = weak.lock())
                me->consume(me, lines);
        });
        tailer->start();
    }

    // Goes through the batch twice: first for replies that show the session answering, then for
    // usage. However many token counts a batch holds, it yields one snapshot, built from the last
    // of them.
    void consume(const std::shared_ptr<State> &self, const QStringList &lines)
    {
        if (stopped())
            return;
        for (const QString &line : lines) {
            if (!CodexStallDetector::isAlive(line))
                continue;
            const std::optional<QDateTime> at = recordTime(QJsonDocument::fromJson(line.toUtf8()).object());
            // The replay also brings replies from before this watcher started; they say nothing
            // about whether the login works now, so neither they nor undated ones count.
            if (!at || *at < startTime)
                continue;
            stall->gate().setArmed(true);
            stall->deliverAlive();
        }
        bool counted = false;
        for (const QString &line : lines) {
            if (parseLine(line))
                counted = true;
        }
        if (pendingRolloutLimits) {
            // Copied out before the reset, which would otherwise destroy the value being handed
            // over. These limits are not written to latestLimits: that field is set only from the
            // service's subscription.
            const Pending pending = *pendingRolloutLimits;
            pendingRolloutLimits.reset();
            if (limitsService)
                limitsService->adoptExternalLimits(
                    pending.limits,
                    pending.observedAt ? std::optional<LimitsTime>(LimitsClock::fromDateTime(*pending.observedAt)) : std::nullopt,
                    false);
        }
        if (counted)
            emitSnapshot(self);
    }

    // Returns true only when the token totals were updated, which is what makes consume send a
    // snapshot. Malformed lines and other record types return false and change nothing.
    bool parseLine(const QString &line)
    {
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
        const QJsonObject record = document.object();
        const QJsonValue type = record.value(QLatin1String("type"));
        const QJsonValue payloadValue = record.value(QLatin1String("payload"));
        if (!document.isObject() || !type.isString() || !payloadValue.isObject())
            return false;
        const QJsonObject payload = payloadValue.toObject();
        if (type.toString() == QLatin1String("turn_context")) {
            const QString model = payload.value(QLatin1String("model")).toString();
            if (!model.isEmpty())
                latestModel = displayModel(model);
            // A model change alone goes out with the next snapshot.
            return false;
        }
        if (type.toString() != QLatin1String("event_msg")
            || payload.value(QLatin1String("type")) != QJsonValue(QLatin1String("token_count")))
            return false;
        const std::optional<QDateTime> at = recordTime(record);
        // Taken before the token totals are looked at, so a token_count record with no usable
        // "info" still delivers its limits, though it causes no snapshot.
        if (const auto limits = parseRolloutRateLimits(payload, at, QDateTime::currentDateTimeUtc()))
            pendingRolloutLimits = Pending{*limits, at};
        return parseTokenCount(payload);
    }

    bool parseTokenCount(const QJsonObject &payload)
    {
        const QJsonValue info = payload.value(QLatin1String("info"));
        const QJsonValue total = info.toObject().value(QLatin1String("total_token_usage"));
        if (!info.isObject() || !total.isObject())
            return false;
        const QJsonObject usage = total.toObject();
        // Assigned, not added, because the record carries running totals: input counts of 100 and
        // then 250 leave 250. Replaying the file therefore cannot count anything twice.
        totalTokensIn = integerOf(usage, QLatin1String("input_tokens"));
        totalTokensOut = integerOf(usage, QLatin1String("output_tokens"))
                         + integerOf(usage, QLatin1String("reasoning_output_tokens"));
        // A record that gives no percentage leaves the earlier one standing.
        if (const auto percent = parseContextPercent(info.toObject()))
            latestContextPercent = percent;
        return true;
    }

    // Only this conversation's hits; those that come before it is known wait for it.
    void takeHit(const CodexStallDetector::Hit &hit)
    {
        if (!sessionID) {
            earlyHits.append(hit);
            if (earlyHits.size() > kMaxEarlyHits)
                earlyHits.removeFirst();
        } else if (*sessionID == hit.sessionID) {
            // Hits naming another thread fall through and are dropped, as the log subscription is
            // not limited to this conversation.
            report(hit.stall);
        }
    }

    void report(const AgentStallDetector::Stall &found)
    {
        // The stop check comes first, so a stopped watcher does not even put the stall to the
        // gate.
        if (!stopped() && stall->gate().admit(found))
            stall->deliverStall(found);
    }

    void takeLimits(const std::shared_ptr<State> &self, const AgentLimits &limits)
    {
        if (stopped())
            return;
        latestLimits = limits;
        emitSnapshot(self);
    }

    // Gathers the fields here on the queue and sends a copy to the main thread, so the owner never
    // reads counters that the next batch is changing. Limits that are empty stay unset in the
    // snapshot.
    void emitSnapshot(const std::shared_ptr<State> &self)
    {
        UsageSnapshot snapshot;
        snapshot.tokensIn = totalTokensIn;
        snapshot.tokensOut = totalTokensOut;
        snapshot.model = latestModel;
        if (latestLimits && !latestLimits->isEmpty())
            snapshot.limits = latestLimits;
        snapshot.contextPercent = latestContextPercent;
        snapshot.sessionID = sessionID;
        snapshot.transcriptPath = rolloutPath;
        onMain(self, [snapshot](State &me) { me.onUpdate(snapshot); });
    }

    // Releasing the claim lets another tab take this rollout. Resetting the resolver also cancels
    // its timer through its destructor, so a search still under way ends here.
    void shutDown()
    {
        if (rolloutPath)
            TranscriptClaims::release(*rolloutPath, claimOwner);
        resolver.reset();
        if (tailer)
            tailer->stop();
        tailer.reset();
    }

    static void onMain(const std::shared_ptr<State> &self, std::function<void(State &)> fn)
    {
        // The stop check runs again on the main thread, because stop() may come between posting
        // and running; without it the owner could get an update after stopping.
        MainQueue::async([weak = std::weak_ptr<State>(self), fn = std::move(fn)] {
            const auto me = weak.lock();
            if (me && !me->stopped())
                fn(*me);
        });
    }
};

CodexUsageWatcher::CodexUsageWatcher(const QString &workingDirectory, AgentLimitsService *limitsService,
                                     CodexAuthLogWatcher *authLog, const QDateTime &now, UpdateHandler onUpdate)
    : CodexUsageWatcher(workingDirectory, limitsService, authLog, now, std::move(onUpdate), Options())
{
}

CodexUsageWatcher::CodexUsageWatcher(const QString &workingDirectory, AgentLimitsService *limitsService,
                                     CodexAuthLogWatcher *authLog, const QDateTime &now, UpdateHandler onUpdate,
                                     const Options &options)
    : d(std::make_shared<State>(options, limitsService, authLog, now, std::move(onUpdate)))
{
    const std::weak_ptr<State> weak = d;
    // Taken here and not inside the queued task: if the queue is busy, a rollout written in the
    // meantime still counts as new enough. It is separate from `now`, which becomes startTime and
    // filters replies.
    const QDateTime after = QDateTime::currentDateTime();
    d->stall->queue()->async([weak, workingDirectory, after] {
        const auto me = weak.lock();
        if (!me || me->stopped())
            return;
        me->resolver = std::make_unique<CodexRolloutResolver>(
            workingDirectory, after, me->stall->queue()->context(),
            [weak](const QString &path) {
                if (const auto inner = weak.lock())
                    inner->startWatching(inner, path);
            },
            me->options.resolvePeriodMs, me->options.sessionsRoot,
            // Taken at once, so that two tabs looking at the same moment never share it.
            [owner = me->claimOwner](const QString &path) { return !TranscriptClaims::claim(path, owner); },
            me->options.resumedConversation);
        me->resolver->start();
    });
    if (limitsService) {
        // The handler only hops to the queue, since latestLimits may be touched only there; the
        // weak pointer is locked again because the watcher may go away in between.
        d->limitsToken = limitsService->subscribe([weak](const AgentLimits &limits) {
            const auto me = weak.lock();
            if (!me || me->stopped())
                return;
            me->stall->queue()->async([weak, limits] {
                if (const auto inner = weak.lock())
                    inner->takeLimits(inner, limits);
            });
        });
    }
    if (authLog) {
        d->authLogToken = authLog->subscribe([weak](const CodexStallDetector::Hit &hit) {
            const auto me = weak.lock();
            if (!me || me->stopped())
                return;
            me->stall->queue()->async([weak, hit] {
                if (const auto inner = weak.lock(); inner && !inner->stopped())
                    inner->takeHit(hit);
            });
        });
    }
}

CodexUsageWatcher::~CodexUsageWatcher()
{
    stop();
    d->stall->finish();
}

// Unsubscribes before stopping the channel so that no further limits or hits are queued. The
// tokens are cleared, so the destructor's call after an explicit stop() does not unsubscribe
// twice.
void CodexUsageWatcher::stop()
{
    if (d->limitsToken && d->limitsService)
        d->limitsService->unsubscribe(*d->limitsToken);
    d->limitsToken.reset();
    if (d->authLogToken && d->authLog)
        d->authLog->unsubscribe(*d->authLogToken);
    d->authLogToken.reset();
    d->stall->stop([weak = std::weak_ptr<State>(d)] {
        if (const auto me = weak.lock())
            me->shutDown();
    });
}

StallReporting::StallHandler CodexUsageWatcher::onStall() const
{
    return d->stall->onStall();
}

void CodexUsageWatcher::setOnStall(StallHandler handler)
{
    d->stall->setOnStall(std::move(handler));
}

StallReporting::AliveHandler CodexUsageWatcher::onAlive() const
{
    return d->stall->onAlive();
}

void CodexUsageWatcher::setOnAlive(AliveHandler handler)
{
    d->stall->setOnAlive(std::move(handler));
}

void CodexUsageWatcher::rearmStallGate()
{
    d->stall->rearm();
}

// Sorts the reported windows into the five-hour and weekly slots, and returns nothing when neither
// could be read.
std::optional<AgentLimits> CodexUsageWatcher::parseRolloutRateLimits(const QJsonObject &payload,
                                                                     const std::optional<QDateTime> &recordedAt,
                                                                     const QDateTime &now)
{
    const QJsonValue rateLimits = payload.value(QLatin1String("rate_limits"));
    if (!rateLimits.isObject())
        return std::nullopt;
    AgentLimits limits;
    for (const QLatin1String key : {QLatin1String("primary"), QLatin1String("secondary")}) {
        const QJsonValue value = rateLimits.toObject().value(key);
        if (!value.isObject())
            continue;
        const QJsonObject window = value.toObject();
        const std::optional<LimitWindow> limit = rolloutWindow(window, recordedAt, now);
        if (!limit)
            continue;
        // The key is only the fallback; a stated length decides. A "primary" window of 10080
        // minutes goes to weekly, and a "secondary" one of 300 minutes to fiveHour; the border is
        // one day, 1440 minutes.
        bool weekly = key == QLatin1String("secondary");
        if (const auto minutes = doubleValue(window.value(QLatin1String("window_minutes"))))
            weekly = *minutes >= 1440;
        std::optional<LimitWindow> &slot = weekly ? limits.weekly : limits.fiveHour;
        // If both windows fall into the same slot, "primary" keeps it because it is visited first.
        if (!slot)
            slot = limit;
    }
    if (limits.isEmpty())
        return std::nullopt;
    return limits;
}

// Uses the last request's tokens, not the running total, which keeps growing over the
// conversation: 64000 tokens in a window of 256000 give 25. The result is not capped at 100, and a
// window of zero or less gives nothing, which also avoids dividing by zero.
std::optional<double> CodexUsageWatcher::parseContextPercent(const QJsonObject &info)
{
    const std::optional<double> window = doubleValue(info.value(QLatin1String("model_context_window")));
    const QJsonValue last = info.value(QLatin1String("last_token_usage"));
    const std::optional<double> used = doubleValue(last.toObject().value(QLatin1String("total_tokens")));
    if (!window || *window <= 0 || !last.isObject() || !used)
        return std::nullopt;
    return *used / *window * 100.0;
}

// Lowercases the name and keeps what follows the last slash: " Vendor/Group/GPT-5 " becomes
// "gpt-5".
QString CodexUsageWatcher::displayModel(const QString &model)
{
    QString shown = model.toLower().trimmed();
    const qsizetype slash = shown.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        shown = shown.mid(slash + 1);
    return shown;
}
