#pragma once
// The merge that an owner's decision runs, for the review panel and host mode alike:
// the git runner behind it and OrchestrationService::performMerge, defined here; and the
// decisions a host keeps waiting for its remote owners.

#include "Orchestration/ReviewOutcome.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class HostRuntime;
class QTimer;

// Runs the git merge of a branch into the repository's current branch.
class GitRunning
{
public:
    struct Run
    {
        std::optional<QString> launchError; // git could not be started
        qint32 status = -1;
        QString output; // standard output, then standard error, trimmed
    };

    virtual ~GitRunning() = default;
    // commit: the branch's commit to merge (the one reviewed); empty: the branch as it is.
    virtual Run mergeBranch(const QString &branch, const QString &root, const QString &commit) const = 0;
};

// git merge --no-ff --no-edit, with no time limit: a merge is never cut short half way.
class SystemGitRunner : public GitRunning
{
public:
    Run mergeBranch(const QString &branch, const QString &root, const QString &commit) const override;
};

// The merge and close requests of the crowns of every open host project, waiting for a
// connected client to answer them (or for the merge countdown). Lives on the main thread
// and in memory only; `confirm` is the one call made from another thread.
class HostDecisions : public QObject
{
    Q_OBJECT
public:
    enum class Kind { merge, close };

    struct Pending
    {
        QString id; // upper-case UUID text
        Kind kind = Kind::merge;
        QString project;
        QDateTime createdAt;
        QString title;
        QString message;
        std::optional<QString> branch;
        std::optional<QString> into;
        std::optional<QString> base;
        std::optional<QString> worktreePath;
        std::optional<QString> repoRoot; // never sent to clients
        std::optional<QDateTime> autoMergeAt;
        bool inFlight = false;
        std::optional<QString> shownCommit; // the commit of the last diff a client was shown
    };

    struct ResolveError
    {
        enum class Kind { unknown, busy };
        Kind kind = Kind::unknown;
        QString id;
        QString description() const;
    };

    using MergeCompletion = std::function<void(const ReviewOutcome &)>;

    explicit HostDecisions(QObject *parent = nullptr);
    // Tool calls still waiting get their answer (declined, or no) so no thread waits for
    // an object that is gone; a merge under way reports to its caller on its own.
    ~HostDecisions() override;

    // Where the events go; nothing until the runtime sets it.
    std::function<void(const QJsonObject &)> emitEvent;
    // Whether a project is still open on the host; every project counts as open until the
    // runtime sets it.
    std::function<bool(const QString &)> isProjectOpen;

    static QString kindRawValue(Kind kind);

    void proposeMerge(const QString &project, const QString &worktreePath, const QString &branch,
                      const QString &repoRoot, MergeCompletion completion);
    // Blocks until a client answers. On the main thread it cannot be answered: false. A
    // project closed before the question reached the main thread is answered as its
    // closing answers what waits: no, with nothing raised.
    bool confirm(const QString &project, const QString &title, const QString &message);
    std::optional<ResolveError> resolve(const QString &id, bool approve, bool cleanup, const QString &by);
    std::optional<ResolveError> hold(const QString &id);
    void declineAll(const QString &project);
    // Oldest first.
    QJsonArray list() const;
    std::optional<Pending> pending(const QString &id) const;
    // The commit of the diff a client was shown for a pending merge; the merge takes it.
    void recordShownCommit(const QString &id, const QString &commit);
    static QJsonObject info(const Pending &pending);

    // "decisions.list", "decision.resolve", "decision.hold" and "decision.diff".
    static void addOperations(HostRuntime &runtime);
    // What "decision.diff" sends at most of a review diff.
    static constexpr qsizetype maxDiffBytes = 2097152;

    void setGitRunnerForTesting(std::shared_ptr<const GitRunning> git) { m_git = std::move(git); }

private:
    void publish(const QString &name, const QJsonObject &fields);
    void startCountdown(const QString &id, const QDateTime &at);
    void startCountdownLeg(const QString &id);
    void countdownFired(const QString &id);
    void stopCountdown(const QString &id);
    void mergeReturned(const QString &id, const QJsonObject &result, bool cleanup, const QString &by,
                       const MergeCompletion &completion);

    std::shared_ptr<const GitRunning> m_git;
    QHash<QString, Pending> m_pending;
    QList<QString> m_order; // ids in the order raised: equal times keep it
    QHash<QString, MergeCompletion> m_mergeCompletions;
    QHash<QString, std::function<void(bool)>> m_confirmCompletions;
    QHash<QString, QTimer *> m_timers;
    QHash<QString, QDeadlineTimer> m_deadlines; // each countdown's end, monotonic
};
