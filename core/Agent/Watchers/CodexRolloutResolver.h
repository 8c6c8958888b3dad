#pragma once
// Looks for a Codex session's rollout file every 2 s (the first look at once) until one
// turns up, then hands its path to the owner once. Lives on its owner's queue: made,
// started, cancelled and destroyed there.

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QTimer;

class CodexRolloutResolver
{
public:
    using Resolved = std::function<void(const QString &path)>;

    // after: the earliest modification time a rollout may have. root: the sessions root
    // when not the default one.
    // skip: rollouts not to take (another tab follows them). resumed: the conversation
    // this launch resumes; Codex goes on writing its rollout in the day folder where the
    // conversation began, however long ago, so that file is looked at by name first.
    CodexRolloutResolver(const QString &workingDirectory, const QDateTime &after, QObject *queue,
                         Resolved onResolved, int periodMs = 2000, std::optional<QString> root = std::nullopt,
                         std::function<bool(const QString &path)> skip = {},
                         std::optional<QString> resumed = std::nullopt);
    ~CodexRolloutResolver();
    CodexRolloutResolver(const CodexRolloutResolver &) = delete;
    CodexRolloutResolver &operator=(const CodexRolloutResolver &) = delete;

    void start();
    // Stops looking without calling the owner.
    void cancel();
    bool isResolved() const { return m_resolved; }

private:
    void poll();

    const QString m_workingDirectory;
    const QDateTime m_after;
    QObject *const m_queue;
    const Resolved m_onResolved;
    const int m_periodMs;
    const std::optional<QString> m_root;
    const std::function<bool(const QString &path)> m_skip;
    const std::optional<QString> m_resumed;
    // Where the resumed conversation's rollout lies, looked up once: a rollout never moves,
    // and every later look only asks whether Codex wrote to it again.
    std::optional<QString> m_resumedPath;
    bool m_resumedLookedUp = false;
    std::unique_ptr<QTimer> m_timer;
    const std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_resolved = false;
};
