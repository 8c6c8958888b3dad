#include "Agent/Terminal/CodexStateMonitor.h"

#include "Agent/Watchers/CodexRolloutResolver.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

struct CodexStateMonitor::State
{
    explicit State(const Options &opts)
        : options(opts)
        , queue(std::make_unique<SerialQueue>(QStringLiteral("com.quorvane.codex-state")))
    {
    }

    const Options options;
    StateHandler onStateChange; // main thread only
    // Queue only.
    SessionState state = SessionState::idle;
    std::unique_ptr<CodexRolloutResolver> resolver;
    std::unique_ptr<JSONLTailer> tailer;
    std::unique_ptr<SerialQueue> queue;

    void startWatching(const std::shared_ptr<State> &self, const QString &path)
    {
        const std::weak_ptr<State> weak = self;
        tailer = std::make_unique<JSONLTailer>(path, queue->context(), 0, [weak](const QStringList &lines) {
            if (const auto me = weak.lock())
                me->consume(me, lines);
        });
        tailer->start();
    }

    void consume(const std::shared_ptr<State> &self, const QStringList &lines)
    {
        SessionState running = state;
        for (const QString &line : lines) {
            if (const std::optional<SessionState> mapped = mappedState(line))
                running = *mapped;
        }
        setState(self, running);
    }

    void setState(const std::shared_ptr<State> &self, SessionState next)
    {
        if (next == state)
            return;
        state = next;
        MainQueue::async([weak = std::weak_ptr<State>(self), next] {
            const auto me = weak.lock();
            if (me && me->onStateChange)
                me->onStateChange(next);
        });
    }

    void shutDown()
    {
        resolver.reset();
        if (tailer)
            tailer->stop();
        tailer.reset();
    }
};

CodexStateMonitor::CodexStateMonitor()
    : CodexStateMonitor(Options())
{
}

CodexStateMonitor::CodexStateMonitor(const Options &options)
    : d(std::make_shared<State>(options))
{
}

CodexStateMonitor::~CodexStateMonitor()
{
    stop();
    d->queue->sync([] {});
    d->queue.reset();
}

AgentStateMonitor::StateHandler CodexStateMonitor::onStateChange() const
{
    return d->onStateChange;
}

void CodexStateMonitor::setOnStateChange(StateHandler handler)
{
    d->onStateChange = std::move(handler);
}

void CodexStateMonitor::start(const QString &workingDirectory)
{
    const QDateTime after = QDateTime::currentDateTime();
    const std::weak_ptr<State> weak = d;
    // The resolver is made on the queue, so it never races with a queued stop.
    d->queue->async([weak, workingDirectory, after] {
        const auto me = weak.lock();
        if (!me)
            return;
        me->resolver = std::make_unique<CodexRolloutResolver>(
            workingDirectory, after, me->queue->context(),
            [weak](const QString &path) {
                if (const auto inner = weak.lock())
                    inner->startWatching(inner, path);
            },
            me->options.resolvePeriodMs, me->options.sessionsRoot);
        me->resolver->start();
    });
}

void CodexStateMonitor::stop()
{
    const std::weak_ptr<State> weak = d;
    d->queue->async([weak] {
        if (const auto me = weak.lock())
            me->shutDown();
    });
}

std::optional<SessionState> CodexStateMonitor::mappedState(QStringView line)
{
    static const QHash<QString, SessionState> table{
        {QStringLiteral("task_started"), SessionState::generating},
        {QStringLiteral("agent_reasoning"), SessionState::thinking},
        {QStringLiteral("agent_message"), SessionState::generating},
        {QStringLiteral("exec_command_end"), SessionState::generating},
        {QStringLiteral("patch_apply_end"), SessionState::generating},
        {QStringLiteral("web_search_end"), SessionState::generating},
        {QStringLiteral("mcp_tool_call_end"), SessionState::generating},
        {QStringLiteral("exec_approval_request"), SessionState::needsAttention},
        {QStringLiteral("apply_patch_approval_request"), SessionState::needsAttention},
        {QStringLiteral("task_complete"), SessionState::userInput},
        {QStringLiteral("turn_aborted"), SessionState::idle},
    };
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (object.value(QLatin1String("type")) != QJsonValue(QLatin1String("event_msg")))
        return std::nullopt;
    const QJsonValue payload = object.value(QLatin1String("payload"));
    const QJsonValue type = payload.toObject().value(QLatin1String("type"));
    if (!payload.isObject() || !type.isString())
        return std::nullopt;
    const auto found = table.constFind(type.toString());
    if (found == table.cend())
        return std::nullopt;
    return *found;
}
