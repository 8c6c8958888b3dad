#pragma once
// Runs the crown's tools. A call names its crown by session id; the crown's owner (a
// project window or a host-mode project) is found afresh on every call, and a crown
// reaches only its own workers and, for some tools, the duty watcher. Every tool but
// "merge" and "close" runs on the main thread, the calling (socket) thread waiting.

#include "Orchestration/OrchestrationError.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <utility>

class GitRunning;
class PRCommandRunning;
class OrchestrationHost;
class Session;
struct ReviewOutcome;

class OrchestrationService
{
public:
    enum class AddressScope { workers, workersAndDuty };

    virtual ~OrchestrationService();

    // {"ok": true, "result": {...}} or {"ok": false, "error": text}; never throws. Any
    // thread.
    virtual QJsonObject handle(const QString &orchestrator, const QString &tool, const QJsonObject &args);

    // {"removed", "worktree_removed", "branch_deleted"}, or {"removed": false, "error"}.
    virtual QJsonObject removeMergedWorktree(const QString &root, const QString &path, const QString &branch);

    // The two tools that wait for the owner: they run on the calling (client) thread and
    // hop to the main thread for every step on sessions. Throw OrchestrationError.
    QJsonObject close(const QString &orchestrator, const QJsonObject &args);
    QJsonObject merge(const QString &orchestrator, const QJsonObject &args);
    static QJsonObject mergeResponse(const QString &branch, const QString &into, const ReviewOutcome &outcome);
    // Closes every tab working in the branch's worktree, then removes worktree and branch.
    QJsonObject performWorktreeCleanup(const QString &root, const QString &branch, const QString &orchestrator);
    // {"merged", "branch", "into", "output"} or {"merged": false, "error"}; records
    // "merge_done" or "merge_failed". Callers hold a CriticalOperation. Any thread.
    // reviewed: the commit the owner was shown; the merge takes that commit and is refused
    // when the branch no longer points at it (or, empty, when nothing was shown yet).
    static QJsonObject performMerge(const QString &branch, const QString &into, const QString &root,
                                    const GitRunning &git, const std::optional<QString> &reviewed = std::nullopt);

    // Pushes the branch to origin and opens a pull request with gh: {"created", "branch",
    // "base", "output", "url"?}, {"created": false, "exists": true, "url", "error"} or
    // {"created": false, "stage": "push"|"gh", "error"}. Blocks; any thread but the main.
    // reviewed: as for the merge; a branch that moved since is not published.
    static QJsonObject performCreatePR(const QString &branch, const QString &base, const QString &root,
                                       const QString &title, const QString &body, const QString &ghPath,
                                       const PRCommandRunning &runner,
                                       const std::optional<QString> &reviewed = std::nullopt);
    // A worker moves its own branch whenever it likes, also between the owner's review and
    // what the owner then does with it (before: "merging", …). The refusal, or none.
    static std::optional<QString> movedSinceReview(const QString &root, const QString &branch,
                                                   const std::optional<QString> &reviewed, const QString &before);
    static QStringList pushArguments(const QString &branch, const QString &root,
                                     const std::optional<QString> &reviewed = std::nullopt);
    // The first whitespace-separated piece that starts with "https://".
    static std::optional<QString> extractPRURL(const QString &output);

    // The tools that run on the main thread. Throws OrchestrationError.
    QJsonObject dispatch(const QString &orchestrator, const QString &tool, const QJsonObject &args);

    // The crown's host and the tool's target id. Only a live crown counts: a session with
    // the crown role that has not exited. Throws OrchestrationError. Main thread.
    static std::pair<OrchestrationHost *, QUuid> resolveSession(const QString &orchestrator, const QJsonObject &args);
    // The crown's host alone (the tools without a target). Main thread.
    static std::pair<OrchestrationHost *, QUuid> resolveCrown(const QString &orchestrator);
    static Session *addressableSession(const QUuid &id, const QList<Session *> &sessions,
                                       const std::optional<QUuid> &parent, AddressScope scope);

    // Runs fn on the main thread and hands back its result or its error on the caller's.
    static QJsonObject runOnMain(const std::function<QJsonObject()> &fn);

    // A string argument trimmed; absent when missing or of another type.
    static std::optional<QString> stringArg(const QJsonObject &args, const QString &key);
    // A Boolean argument; the fallback when missing or of another type.
    static bool boolArg(const QJsonObject &args, const QString &key, bool fallback);
    // A model id as it may reach an agent's command line: trimmed, no leading "-", only
    // the characters model names use; absent otherwise.
    static std::optional<QString> validatedModel(const QString &raw);
    // The canonical upper-case text of a session id.
    static QString idText(const QUuid &id);

    // The instance in use: a replacement a test set, else the one this build has.
    static OrchestrationService &shared();
    static void setShared(OrchestrationService *replacement);
};
