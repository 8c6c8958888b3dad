#include "Agent/Watchers/CodexRolloutResolver.h"

#include "Agent/Watchers/CodexRolloutLocator.h"

#include <QFileInfo>
#include <QTimer>

CodexRolloutResolver::CodexRolloutResolver(const QString &workingDirectory, const QDateTime &after, QObject *queue,
                                           Resolved onResolved, int periodMs, std::optional<QString> root,
                                           std::function<bool(const QString &path)> skip,
                                           std::optional<QString> resumed)
    : m_workingDirectory(workingDirectory)
    , m_after(after)
    , m_queue(queue)
    , m_onResolved(std::move(onResolved))
    , m_periodMs(periodMs)
    , m_root(std::move(root))
    , m_skip(std::move(skip))
    , m_resumed(std::move(resumed))
{
}

CodexRolloutResolver::~CodexRolloutResolver()
{
    cancel();
}

void CodexRolloutResolver::start()
{
    if (m_timer || m_resolved)
        return;
    m_timer = std::make_unique<QTimer>();
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(m_periodMs);
    QObject::connect(m_timer.get(), &QTimer::timeout, m_queue, [this] { poll(); });
    m_timer->start();
    // The first look is made at once, on the queue like every later one; a resolver
    // cancelled or gone by then makes none.
    QTimer::singleShot(0, m_queue, [alive = std::weak_ptr<bool>(m_alive), this] {
        if (alive.lock() && m_timer)
            poll();
    });
}

void CodexRolloutResolver::cancel()
{
    if (!m_timer)
        return;
    m_timer->stop();
    QObject::disconnect(m_timer.get(), nullptr, nullptr, nullptr);
    // May run inside the timer's own signal: delete it once that has returned.
    m_timer.release()->deleteLater();
}

void CodexRolloutResolver::poll()
{
    if (m_resolved)
        return;
    std::optional<QString> path;
    if (m_resumed && !m_resumedLookedUp) {
        m_resumedLookedUp = true;
        m_resumedPath =
            CodexRolloutLocator::findRollout(*m_resumed, m_root ? *m_root : CodexRolloutLocator::sessionsRoot());
    }
    if (m_resumedPath) {
        // Taken once Codex writes to it again, as any rollout of this launch.
        path = m_resumedPath;
        // Only a regular file: a FIFO (or a link to one) under the conversation's name
        // would hold the owner's queue in open() until some writer came.
        const QFileInfo info(*path);
        if (!info.isFile() || info.lastModified() < m_after || (m_skip && m_skip(*path)))
            path.reset();
    }
    if (!path)
        path = CodexRolloutLocator::findLatestRollout(m_workingDirectory, m_after, m_root, m_skip);
    if (!path)
        return;
    m_resolved = true;
    cancel();
    m_onResolved(*path);
}
