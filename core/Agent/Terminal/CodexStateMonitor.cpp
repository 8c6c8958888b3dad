#include "Agent/Terminal/CodexStateMonitor.h"

#include "Agent/Terminal/PTYStreamAnalyzer.h"
#include "Agent/Watchers/CodexRolloutResolver.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Agent/Watchers/TranscriptClaims.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

#include <atomic>

struct CodexStateMonitor::State
{
    explicit State(const Options &opts)
        : options(opts)
        , queue(std::make_unique<SerialQueue>(QStringLiteral("com.quorvane.codex-state")))
    {
    }

    const Options options;
    StateHandler onStateChange; // main thread only
    std::optional<QString> resumed; // main thread, before start
    // Queue only.
    SessionState state = SessionState::idle;
    // Where the rollout's records left the turn, and whether Codex asks the owner on
    // screen: it writes no record while it waits for a command to be approved, so the
    // rollout alone kept such a tab at work.
    SessionState rolloutState = SessionState::idle;
    bool questionOnScreen = false;
    std::unique_ptr<CodexRolloutResolver> resolver;
    std::unique_ptr<JSONLTailer> tailer;
    std::unique_ptr<SerialQueue> queue;
    // Set on the queue once the rollout is found: from then on the screen plays no part.
    std::atomic<bool> rolloutFound{false};
    // Main thread only.
    std::function<QString()> screenProvider;
    bool screenReadPending = false;
    bool screenStopped = false;
    bool startupQuestion = false;

    void startWatching(const std::shared_ptr<State> &self, const QString &path)
    {
        rolloutFound = true;
        rolloutState = state;
        // A question the screen showed before the rollout turned up (Codex asking to run a
        // command in the first turn) is still there, and the rollout records nothing of
        // it: the tab keeps waiting for its owner until a fresh read of the screen says
        // the question is gone.
        questionOnScreen = state == SessionState::needsAttention;
        const std::weak_ptr<State> weak = self;
        MainQueue::async([weak] {
            if (const auto me = weak.lock())
                me->readScreen(me);
        });
        tailer = std::make_unique<JSONLTailer>(path, queue->context(), 0, [weak](const QStringList &lines) {
            if (const auto me = weak.lock())
                me->consume(me, lines);
        });
        tailer->start();
    }

    void consume(const std::shared_ptr<State> &self, const QStringList &lines)
    {
        SessionState running = rolloutState;
        for (const QString &line : lines) {
            if (const std::optional<SessionState> mapped = mappedState(line))
                running = *mapped;
        }
        rolloutState = running;
        setState(self, shownState());
    }

    // A question on screen counts only within a turn: an idle prompt never waits on one.
    SessionState shownState() const
    {
        const bool inTurn = rolloutState == SessionState::generating || rolloutState == SessionState::thinking;
        return questionOnScreen && inTurn ? SessionState::needsAttention : rolloutState;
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

    // Main thread.
    void readScreen(const std::shared_ptr<State> &self)
    {
        screenReadPending = false;
        if (screenStopped || !screenProvider || !queue)
            return;
        if (rolloutFound) {
            const bool question = showsApprovalQuestion(screenProvider());
            queue->async([weak = std::weak_ptr<State>(self), question] {
                const auto me = weak.lock();
                if (!me || !me->tailer || me->questionOnScreen == question)
                    return;
                me->questionOnScreen = question;
                me->setState(me, me->shownState());
            });
            return;
        }
        std::optional<SessionState> next;
        switch (readStartupScreen(screenProvider())) {
        case StartupScreen::question:
            startupQuestion = true;
            next = SessionState::needsAttention;
            break;
        case StartupScreen::prompt:
            // Answered: the prompt is ready for the text that waited for it.
            if (startupQuestion)
                next = SessionState::userInput;
            startupQuestion = false;
            break;
        case StartupScreen::unknown:
            break;
        }
        if (!next)
            return;
        queue->async([weak = std::weak_ptr<State>(self), state = *next] {
            const auto me = weak.lock();
            if (me && !me->tailer)
                me->setState(me, state);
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

void CodexStateMonitor::setScreenProvider(std::function<QString()> provider)
{
    d->screenProvider = std::move(provider);
}

void CodexStateMonitor::feed(const QByteArray &)
{
    if (d->screenReadPending || d->screenStopped || !d->screenProvider)
        return;
    d->screenReadPending = true;
    QTimer::singleShot(screenSettleMs, [weak = std::weak_ptr<State>(d)] {
        if (const auto me = weak.lock())
            me->readScreen(me);
    });
}

bool CodexStateMonitor::attentionIsStartupQuestion() const
{
    return d->startupQuestion && !d->rolloutFound;
}

namespace {
// Every question Codex asks ends in a line telling Enter to go on ("Press enter to
// continue", "enter continue · esc back", "Press enter to confirm or esc to cancel").
const QRegularExpression &goOnLine()
{
    static const QRegularExpression goOn(QStringLiteral("\\benter (to )?(continue|confirm)\\b"));
    return goOn;
}
}

bool CodexStateMonitor::showsApprovalQuestion(const QString &screen)
{
    // While Codex works the screen holds the model's text and what its commands print, so
    // a line about Enter there ("Press Enter to continue" from an installer) is no question
    // to the owner. Codex's own question stands at the bottom, its footer the last line,
    // under its heading; a long command can push the heading far up.
    static const QRegularExpression heading(QStringLiteral("^Would you like to .+\\?$"));
    QStringList lines = screen.split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    if (lines.isEmpty() || !goOnLine().match(lines.last().toLower()).hasMatch())
        return false;
    for (qsizetype i = lines.size() - 2; i >= 0; --i) {
        if (heading.match(lines.at(i).trimmed()).hasMatch())
            return true;
    }
    return false;
}

CodexStateMonitor::StartupScreen CodexStateMonitor::readStartupScreen(const QString &screen)
{
    const QRegularExpression &goOn = goOnLine();
    // Its prompt opens with "›"; so does the chosen option of a numbered menu.
    static const QRegularExpression menuOption(QStringLiteral("^\u203A\\s*\\d+\\."));
    const QStringList lines = PTYStreamAnalyzer::tailLines(screen, 15);
    bool prompt = false;
    for (const QString &line : lines) {
        if (goOn.match(line).hasMatch())
            return StartupScreen::question;
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QChar(0x203A)) && !menuOption.match(trimmed).hasMatch())
            prompt = true;
    }
    return prompt ? StartupScreen::prompt : StartupScreen::unknown;
}

void CodexStateMonitor::setResumedConversation(const QString &conversationID)
{
    d->resumed = conversationID;
}

void CodexStateMonitor::start(const QString &workingDirectory)
{
    const QDateTime after = QDateTime::currentDateTime();
    const std::weak_ptr<State> weak = d;
    // The resolver is made on the queue, so it never races with a queued stop.
    d->queue->async([weak, workingDirectory, after, resumed = d->resumed] {
        const auto me = weak.lock();
        if (!me)
            return;
        // Another tab of the folder at work writes its rollout newest of all, and would
        // be taken for this tab's until this tab's Codex wrote again.
        std::function<bool(const QString &)> skip;
        if (const std::optional<QUuid> owner = me->options.claimOwner)
            skip = [owner = *owner](const QString &path) { return TranscriptClaims::heldByOther(path, owner); };
        me->resolver = std::make_unique<CodexRolloutResolver>(
            workingDirectory, after, me->queue->context(),
            [weak](const QString &path) {
                if (const auto inner = weak.lock())
                    inner->startWatching(inner, path);
            },
            me->options.resolvePeriodMs, me->options.sessionsRoot, skip, resumed);
        me->resolver->start();
    });
}

void CodexStateMonitor::stop()
{
    d->screenStopped = true;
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
