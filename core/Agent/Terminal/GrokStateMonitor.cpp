/*
 * Turns words appended to a file by shell hooks into session states. The constructor registers the
 * hooks, start() follows the file on a serial queue, and consume() maps each line there and posts
 * changes to the main thread. The tailer and the current state belong to the queue, the handler to
 * the main thread. Jobs on either side hold the shared state only weakly, so they do nothing once
 * the monitor is gone.
 */
#include "Agent/Terminal/GrokStateMonitor.h"

#include "Agent/Providers/CrownScratch.h"
#include "Agent/Providers/GrokHome.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "ShellQuote.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct GrokStateMonitor::State
{
    explicit State(const QUuid &id)
        : eventPath(GrokStateMonitor::eventPath(id))
        , queue(std::make_unique<SerialQueue>(QStringLiteral("com.quorvane.grok-state")))
    {
    }

    const QString eventPath;
    StateHandler onStateChange; // main thread only
    // Queue only.
    SessionState state = SessionState::idle;
    std::unique_ptr<JSONLTailer> tailer;
    std::unique_ptr<SerialQueue> queue;

    void consume(const std::shared_ptr<State> &self, const QStringList &lines)
    {
        // Only changes are passed on: the lines busy, tool, idle give two calls, generating and
        // then userInput. Unknown lines leave the state as it was.
        for (const QString &line : lines) {
            const std::optional<SessionState> next = mappedState(line);
            if (!next || *next == state)
                continue;
            state = *next;
            // The new state travels as a copy, because the field belongs to the queue and may have
            // changed again by the time the main thread runs this.
            MainQueue::async([weak = std::weak_ptr<State>(self), changed = *next] {
                const auto me = weak.lock();
                if (me && me->onStateChange)
                    me->onStateChange(changed);
            });
        }
    }
};

GrokStateMonitor::GrokStateMonitor(const QUuid &sessionID)
    : d(std::make_shared<State>(sessionID))
{
    // Without the fragment no hook writes the file and the state stays idle.
    GrokHome::addFragment(sessionID, QStringLiteral("30-state"), hooksTOML(d->eventPath));
}

GrokStateMonitor::~GrokStateMonitor()
{
    // The order matters: stop() only queues the teardown, the empty job waits until it has run,
    // and then the queue can go. Dropping the queue first would leave the tailer without the
    // context it works on.
    stop();
    d->queue->sync([] {});
    d->queue.reset();
}

AgentStateMonitor::StateHandler GrokStateMonitor::onStateChange() const
{
    return d->onStateChange;
}

void GrokStateMonitor::setOnStateChange(StateHandler handler)
{
    d->onStateChange = std::move(handler);
}

QString GrokStateMonitor::eventPath() const
{
    return d->eventPath;
}

void GrokStateMonitor::start(const QString &)
{
    // The tailer is made and cleared only on the queue, so a start never races a stop.
    d->queue->async([weak = std::weak_ptr<State>(d)] {
        const auto me = weak.lock();
        // A second start while a tailer exists does nothing, so no line is read twice by two
        // tailers.
        if (!me || me->tailer)
            return;
        // The tailer is owned by the state, so a strong pointer in its callback would form a cycle
        // and keep both alive for good.
        me->tailer = followEventFile(me->eventPath, me->queue->context(), [weak](const QStringList &lines) {
            if (const auto inner = weak.lock())
                inner->consume(inner, lines);
        });
    });
}

void GrokStateMonitor::stop()
{
    d->queue->async([weak = std::weak_ptr<State>(d)] {
        if (const auto me = weak.lock()) {
            if (me->tailer)
                me->tailer->stop();
            me->tailer.reset();
        }
    });
}

QString GrokStateMonitor::eventPath(const QUuid &sessionID)
{
    return CrownScratch::path(QStringLiteral("grok-state"), sessionID, QStringLiteral("log"));
}

bool GrokStateMonitor::prepareEventFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes the call fail if the name exists in any form, links included, so success means
    // the file is new and ours.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno != EEXIST)
        return false;
    struct stat st;
    // lstat looks at the name itself and does not follow it, so a link fails the regular-file test
    // even when it points to a file of this user.
    return ::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

std::unique_ptr<JSONLTailer> GrokStateMonitor::followEventFile(const QString &path, QObject *queue,
                                                             std::function<void(const QStringList &)> onLines)
{
    prepareEventFile(path);
    auto tailer = std::make_unique<JSONLTailer>(path, queue, 0, std::move(onLines));
    tailer->start();
    return tailer;
}

QString GrokStateMonitor::hooksTOML(const QString &path)
{
    struct Hook
    {
        const char *event;
        const char *matcher;
        const char *word;
    };
    // An entry without a matcher is registered for its event as a whole. StopFailure appears both
    // ways; should both write, idle and authfail map to the same state, and consume() reports it
    // once.
    static constexpr Hook hooks[] = {
        {"UserPromptSubmit", nullptr, "busy"},
        {"PostToolUse", nullptr, "tool"},
        {"Stop", nullptr, "idle"},
        {"StopFailure", nullptr, "idle"},
        {"StopFailure", "authentication_failed", "authfail"},
        {"StopCancelled", nullptr, "idle"},
        {"Notification", "idle_prompt", "idle"},
        {"Notification", "permission_prompt", "attention"},
    };
    // The path becomes part of a shell command, so it is quoted to stay one word even with blanks
    // in it. The command drops its error output and exits with 0 even if the append fails, so a
    // missing file does not show up as a failed hook.
    const QString quoted = ShellQuote::word(path);
    QStringList blocks;
    for (const Hook &hook : hooks) {
        // A hook fired for a sub-agent says nothing about the session's own turn.
        const QString command = QStringLiteral("j=$(cat 2>/dev/null); case \"$j\" in *subagentType*) exit 0;; esac; "
                                               "printf '%s\\n' ")
                                + QLatin1String(hook.word) + QStringLiteral(" >> ") + quoted
                                + QStringLiteral(" 2>/dev/null; exit 0");
        blocks << GrokHome::hookBlock(QLatin1String(hook.event), command,
                                      hook.matcher ? std::optional<QString>(QLatin1String(hook.matcher)) : std::nullopt,
                                      10);
    }
    return blocks.join(QLatin1Char('\n'));
}

std::optional<SessionState> GrokStateMonitor::mappedState(QStringView line)
{
    // The whole trimmed line has to match: "busy" with blanks around it counts, "busy now" does
    // not.
    const QStringView word = line.trimmed();
    if (word == u"busy" || word == u"tool")
        return SessionState::generating;
    if (word == u"idle" || word == u"authfail")
        return SessionState::userInput;
    if (word == u"attention")
        return SessionState::needsAttention;
    return std::nullopt;
}
