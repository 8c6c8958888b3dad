#include "Agent/Watchers/SessionJSONLWatcher.h"

#include "Agent/Catalog/ShortModelName.h"
#include "Agent/Limits/AgentLimitsService.h"
#include "Agent/Limits/UsageSnapshot.h"
#include "Agent/Watchers/AgentStallGate.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Agent/Watchers/InternetDateTime.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Agent/Watchers/StallChannel.h"
#include "Agent/Watchers/TranscriptClaims.h"
#include "Orchestration/OrchTrace.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

namespace {

// The stall gate and the transcript search both ignore what was written before the
// watcher was made, less this margin: the agent starts before its watcher does.
constexpr qint64 kStartMarginMs = 10000;

// A conversation id that can name a transcript file: Claude Code's ids are UUIDs.
bool isFileSafeID(const QString &id)
{
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9-]{0,127}$"));
    return safe.match(id).hasMatch();
}

qint64 countOf(const QJsonObject &usage, QLatin1String key)
{
    const QJsonValue value = usage.value(key);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // Counts are integers; a fraction is no count.
    return number == double(qint64(number)) ? qint64(number) : 0;
}

}

struct SessionJSONLWatcher::State
{
    State(const QString &dir, const Options &opts, AgentLimitsService *limits, UpdateHandler update)
        : workingDirectory(dir)
        , options(opts)
        , limitsService(limits)
        , onUpdate(std::move(update))
        , startTime(QDateTime::currentDateTimeUtc().addMSecs(-kStartMarginMs))
        , stall(StallChannel::make(QStringLiteral("com.quorvane.jsonl-watcher"), startTime))
    {
    }

    // Constant after construction.
    const QString workingDirectory;
    const Options options;
    AgentLimitsService *const limitsService;
    const UpdateHandler onUpdate;
    const QDateTime startTime;
    const std::shared_ptr<StallChannel> stall;
    // This watcher's hold on the transcript it follows.
    const QUuid claimOwner = QUuid::createUuid();

    // Main thread only.
    LocalCommandReporting::Handler onLocalCommandOutput;
    std::optional<QUuid> limitsToken;

    // Watch queue only.
    qint64 totalTokensIn = 0;
    qint64 totalTokensOut = 0;
    std::optional<QString> latestModel;
    std::optional<QString> sessionID;
    std::optional<QString> currentPath;
    std::unique_ptr<JSONLTailer> tailer;
    std::unique_ptr<QTimer> resolveTimer;
    std::optional<AgentLimits> latestLimits;
    // The retry line last seen on the screen, without its countdown: it stays there until
    // the next attempt, so seeing it again is no new refusal.
    QString lastScreenRefusal;

    bool stopped() const { return stall->isStopped(); }

    // --- watch queue ---

    void startResolving(const std::shared_ptr<State> &self, const std::optional<QString> &knownID,
                        const std::optional<QString> &knownPath)
    {
        if (stopped())
            return;
        if (knownID && knownPath) {
            // A known transcript is never re-resolved.
            currentPath = knownPath;
            sessionID = knownID;
            TranscriptClaims::claim(*knownPath, claimOwner);
            emitSnapshot(self);
            follow(self, *knownPath);
            return;
        }
        if (knownID && isFileSafeID(*knownID)) {
            // The agent was started on this conversation (chosen for it, or resumed): its
            // transcript is the file named after it, and no other, however new. The id is
            // reported once the file says it, so the conversation is adopted when it exists.
            const QString path = projectFolder() + QLatin1Char('/') + *knownID + QStringLiteral(".jsonl");
            currentPath = path;
            TranscriptClaims::claim(path, claimOwner);
            follow(self, path);
            return;
        }
        TranscriptClaims::setWaiting(projectFolder(), claimOwner, true);
        resolveIfNeeded(self);
        resolveTimer = std::make_unique<QTimer>();
        resolveTimer->setInterval(options.resolveIntervalMs);
        const std::weak_ptr<State> weak = self;
        QObject::connect(resolveTimer.get(), &QTimer::timeout, stall->queue()->context(), [weak] {
            if (const auto state = weak.lock())
                state->resolveIfNeeded(state);
        });
        resolveTimer->start();
    }

    void follow(const std::shared_ptr<State> &self, const QString &path)
    {
        const std::weak_ptr<State> weak = self;
        tailer = std::make_unique<JSONLTailer>(path, stall->queue()->context(), 0, [weak](const QStringList &lines) {
            if (const auto state = weak.lock())
                state->consume(state, lines);
        });
        // The counts are sums over the file's replies: a file cut or rewritten is read
        // again from its start, and its replies were counted twice.
        tailer->setOnRestart([weak] {
            const auto state = weak.lock();
            if (!state || (state->totalTokensIn == 0 && state->totalTokensOut == 0))
                return;
            state->totalTokensIn = 0;
            state->totalTokensOut = 0;
            state->emitSnapshot(state);
        });
        tailer->start();
    }

    void resolveIfNeeded(const std::shared_ptr<State> &self)
    {
        if (stopped())
            return;
        const std::optional<QString> latest = findLatestJSONL();
        if (!latest || latest == currentPath)
            return;
        // A tab of the folder still waits for its first transcript: the newer one is
        // likely its own, not a new conversation of this one.
        if (currentPath && TranscriptClaims::otherWaiting(projectFolder(), claimOwner))
            return;
        if (tailer)
            tailer->stop();
        tailer.reset();
        if (currentPath)
            TranscriptClaims::release(*currentPath, claimOwner);
        TranscriptClaims::claim(*latest, claimOwner);
        TranscriptClaims::setWaiting(projectFolder(), claimOwner, false);
        // A newer conversation took over the folder: its file is read from the start.
        currentPath = latest;
        totalTokensIn = 0;
        totalTokensOut = 0;
        stall->gate() = AgentStallGate(startTime);
        lastScreenRefusal.clear();
        sessionID = ClaudeTranscriptLocator::sessionIDInTranscript(*latest);
        if (sessionID)
            emitSnapshot(self);
        follow(self, *latest);
    }

    QString projectFolder() const
    {
        const QString root = options.projectsRoot.value_or(ClaudeTranscriptLocator::projectsRoot());
        return root + QLatin1Char('/') + encodePath(workingDirectory);
    }

    std::optional<QString> findLatestJSONL() const
    {
        const QString folder = projectFolder();
        const QFileInfo folderInfo(folder);
        if (!folderInfo.isDir())
            return std::nullopt;
        const QDir dir(folder);
        // Listing order, so that of equal times the first listed wins.
        const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
        std::optional<QString> best;
        QDateTime bestTime;
        for (const QString &name : names) {
            if (!name.endsWith(QLatin1String(".jsonl")))
                continue;
            const QFileInfo info(folder + QLatin1Char('/') + name);
            // A FIFO or device named like a transcript is none, and its fresh date would
            // hide the real one.
            if (!info.isFile())
                continue;
            const QDateTime modified = info.lastModified();
            if (!modified.isValid() || modified < startTime)
                continue;
            // Another tab of the folder follows it: that is its conversation, not ours.
            if (TranscriptClaims::heldByOther(info.filePath(), claimOwner))
                continue;
            if (!best || modified > bestTime) {
                best = info.filePath();
                bestTime = modified;
            }
        }
        return best;
    }

    void consume(const std::shared_ptr<State> &self, const QStringList &lines)
    {
        if (stopped())
            return;
        bool changed = false;
        for (const QString &line : lines) {
            if (!sessionID) {
                if (const std::optional<QString> id = ClaudeTranscriptLocator::sessionID(line)) {
                    sessionID = id;
                    changed = true;
                }
            }
            if (const std::optional<AgentStallGate::Signal> signal = stall->gate().observe(line)) {
                if (signal->kind == AgentStallGate::Signal::Kind::stalled) {
                    reportStall(*signal->stall);
                } else {
                    lastScreenRefusal.clear();
                    stall->deliverAlive();
                }
            }
            if (parseAssistantLine(line))
                changed = true;
            if (const std::optional<LocalCommandLine> local = localCommandLine(line)) {
                onMain(self, [at = local->recordedAt](State &state) {
                    if (state.onLocalCommandOutput)
                        state.onLocalCommandOutput(at);
                });
            }
        }
        if (changed)
            emitSnapshot(self);
    }

    void reportStall(const AgentStallDetector::Stall &found)
    {
        OrchTrace::log(QStringLiteral("stall (") + AgentStallDetector::reasonWord(found.reason)
                       + QStringLiteral(") in ") + currentPath.value_or(QStringLiteral("?")) + QStringLiteral(": ")
                       + found.text);
        stall->deliverStall(found);
    }

    bool parseAssistantLine(const QString &line)
    {
        // Every assistant line names its type with this text; the rest are not decoded.
        if (!line.contains(QLatin1String("\"assistant\"")))
            return false;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
        if (!document.isObject())
            return false;
        const QJsonObject object = document.object();
        if (object.value(QLatin1String("type")) != QJsonValue(QLatin1String("assistant")))
            return false;
        const QJsonValue messageValue = object.value(QLatin1String("message"));
        const QJsonValue usageValue = messageValue.toObject().value(QLatin1String("usage"));
        if (!messageValue.isObject() || !usageValue.isObject())
            return false;
        const QJsonObject usage = usageValue.toObject();
        const qint64 input = countOf(usage, QLatin1String("input_tokens"));
        const qint64 output = countOf(usage, QLatin1String("output_tokens"));
        const qint64 cacheCreation = countOf(usage, QLatin1String("cache_creation_input_tokens"));
        const qint64 cacheRead = countOf(usage, QLatin1String("cache_read_input_tokens"));
        // A sub-agent's tokens are the session's cost, but its model is not the session's.
        if (object.value(QLatin1String("isSidechain")) != QJsonValue(true)) {
            const QJsonValue model = messageValue.toObject().value(QLatin1String("model"));
            if (model.isString())
                latestModel = shortModelName(model.toString());
        }
        totalTokensIn += input + cacheCreation + cacheRead;
        totalTokensOut += output;
        return true;
    }

    void takeLimits(const std::shared_ptr<State> &self, const AgentLimits &limits)
    {
        if (stopped())
            return;
        latestLimits = limits;
        emitSnapshot(self);
    }

    void emitSnapshot(const std::shared_ptr<State> &self)
    {
        UsageSnapshot snapshot;
        snapshot.tokensIn = totalTokensIn;
        snapshot.tokensOut = totalTokensOut;
        snapshot.model = latestModel;
        if (latestLimits && !latestLimits->isEmpty())
            snapshot.limits = latestLimits;
        snapshot.sessionID = sessionID;
        snapshot.transcriptPath = currentPath;
        onMain(self, [snapshot](State &state) { state.onUpdate(snapshot); });
    }

    void shutDown()
    {
        if (currentPath)
            TranscriptClaims::release(*currentPath, claimOwner);
        TranscriptClaims::setWaiting(projectFolder(), claimOwner, false);
        resolveTimer.reset();
        if (tailer)
            tailer->stop();
        tailer.reset();
    }

    // Runs fn on the main thread unless the watcher is stopped or gone by then.
    static void onMain(const std::shared_ptr<State> &self, std::function<void(State &)> fn)
    {
        MainQueue::async([weak = std::weak_ptr<State>(self), fn = std::move(fn)] {
            const auto state = weak.lock();
            if (state && !state->stopped())
                fn(*state);
        });
    }
};

SessionJSONLWatcher::SessionJSONLWatcher(const QString &workingDirectory, const std::optional<QString> &knownSessionID,
                                         const std::optional<QString> &knownTranscriptPath,
                                         AgentLimitsService *limitsService, UpdateHandler onUpdate)
    : SessionJSONLWatcher(workingDirectory, knownSessionID, knownTranscriptPath, limitsService, std::move(onUpdate),
                          Options())
{
}

SessionJSONLWatcher::SessionJSONLWatcher(const QString &workingDirectory, const std::optional<QString> &knownSessionID,
                                         const std::optional<QString> &knownTranscriptPath,
                                         AgentLimitsService *limitsService, UpdateHandler onUpdate,
                                         const Options &options)
    : d(std::make_shared<State>(workingDirectory, options, limitsService, std::move(onUpdate)))
{
    const std::weak_ptr<State> weak = d;
    d->stall->queue()->async([weak, knownSessionID, knownTranscriptPath] {
        if (const auto state = weak.lock())
            state->startResolving(state, knownSessionID, knownTranscriptPath);
    });
    if (limitsService) {
        d->limitsToken = limitsService->subscribe([weak](const AgentLimits &limits) {
            const auto state = weak.lock();
            if (!state || state->stopped())
                return;
            state->stall->queue()->async([weak, limits] {
                if (const auto inner = weak.lock())
                    inner->takeLimits(inner, limits);
            });
        });
    }
}

SessionJSONLWatcher::~SessionJSONLWatcher()
{
    stop();
    // Waits for the queued shut-down, so the tailer and timer end on the thread they live
    // on and no block of the queue can hold the state past this point.
    d->stall->finish();
}

void SessionJSONLWatcher::stop()
{
    if (d->limitsToken && d->limitsService)
        d->limitsService->unsubscribe(*d->limitsToken);
    d->limitsToken.reset();
    d->stall->stop([weak = std::weak_ptr<State>(d)] {
        if (const auto state = weak.lock())
            state->shutDown();
    });
}

StallReporting::StallHandler SessionJSONLWatcher::onStall() const
{
    return d->stall->onStall();
}

void SessionJSONLWatcher::setOnStall(StallHandler handler)
{
    d->stall->setOnStall(std::move(handler));
}

StallReporting::AliveHandler SessionJSONLWatcher::onAlive() const
{
    return d->stall->onAlive();
}

void SessionJSONLWatcher::setOnAlive(AliveHandler handler)
{
    d->stall->setOnAlive(std::move(handler));
}

void SessionJSONLWatcher::observeScreen(const QString &screen)
{
    const std::optional<AgentStallDetector::Stall> found =
        AgentStallDetector::parseScreen(screen, QDateTime::currentDateTimeUtc());
    if (!found || !d->stall->queue())
        return;
    d->stall->queue()->async([weak = std::weak_ptr<State>(d), stall = *found] {
        const auto state = weak.lock();
        if (!state || state->stopped())
            return;
        // A revival re-arms the gate while the refused attempt's line is still shown:
        // only a later attempt is a new refusal. Read from the status code on, without
        // the countdown, so that a spinner drawn before it makes no new attempt.
        static const QRegularExpression attempt(
            QStringLiteral("\\b401\\b.*attempt \\d+\\s*/\\s*\\d+"));
        static const QRegularExpression countdown(QStringLiteral("retrying in \\d+\\s*s"));
        QString sighting = attempt.match(stall.text).captured();
        sighting.remove(countdown);
        if (sighting == state->lastScreenRefusal)
            return;
        state->lastScreenRefusal = sighting;
        if (const std::optional<AgentStallGate::Signal> signal = state->stall->gate().admit(stall))
            state->reportStall(*signal->stall);
    });
}

void SessionJSONLWatcher::rearmStallGate()
{
    d->stall->rearm();
}

LocalCommandReporting::Handler SessionJSONLWatcher::onLocalCommandOutput() const
{
    return d->onLocalCommandOutput;
}

void SessionJSONLWatcher::setOnLocalCommandOutput(Handler handler)
{
    d->onLocalCommandOutput = std::move(handler);
}

QString SessionJSONLWatcher::encodePath(const QString &path)
{
    return ClaudeTranscriptLocator::folderName(path);
}

QString SessionJSONLWatcher::shortModelName(const QString &model)
{
    return ::shortModelName(model);
}

std::optional<SessionJSONLWatcher::LocalCommandLine> SessionJSONLWatcher::localCommandLine(QStringView line)
{
    // Raw text only: the marker, a user line, and neither a reply nor a sub-agent's line.
    if (!line.contains(QLatin1String("<local-command-stdout>")) || !line.contains(QLatin1String("\"type\":\"user\""))
        || line.contains(QLatin1String("\"type\":\"assistant\"")) || line.contains(QLatin1String("\"isSidechain\":true")))
        return std::nullopt;
    LocalCommandLine local;
    static const QLatin1String key("\"timestamp\":\"");
    const qsizetype start = line.indexOf(key);
    if (start >= 0) {
        const qsizetype from = start + key.size();
        const qsizetype end = line.indexOf(QLatin1Char('"'), from);
        if (end >= 0)
            local.recordedAt = InternetDateTime::readWithFraction(line.mid(from, end - from));
    }
    return local;
}
