#pragma once
// The only place that talks to git: repository detection, the worktrees of sessions and
// workers with the registry of their base branches, branches and checkout. Every call
// blocks its thread until git has finished; only detection changes the instance.

#include "WorktreeError.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

class WorktreeManager
{
public:
    // The numbers of git's --shortstat summary line.
    struct DiffStat
    {
        qint64 filesChanged = 0;
        qint64 insertions = 0;
        qint64 deletions = 0;
        bool operator==(const DiffStat &) const = default;
        bool isZero() const { return filesChanged == 0 && insertions == 0 && deletions == 0; }
    };

    // total: the working tree against the point where the branch left its base;
    // uncommitted: the working tree against HEAD.
    struct BranchStat
    {
        DiffStat total;
        DiffStat uncommitted;
        bool operator==(const BranchStat &) const = default;
    };

    // The sidebar's change figures, such as "+120 −7" and "~+4 −1".
    struct SidebarSegments
    {
        QString total;
        std::optional<QString> uncommitted;
        bool operator==(const SidebarSegments &) const = default;
    };

    // Whether a diff or log text is whole. A merge decision must never take a failed
    // or cut text for an empty change.
    enum class Outcome { complete, failed, cut };

    struct ReviewDiff
    {
        QString text;
        Outcome outcome = Outcome::complete;
        QString error; // git's error text when failed
        QString commit; // the commit whose changes the text shows; empty when unread
    };

    struct RecapInputs
    {
        QString nameStatus;
        QString numstat;
        QString log;
        Outcome outcome = Outcome::complete;
        QString error;
    };

    // One entry of git's worktree list.
    struct Worktree
    {
        QString path;
        QString branch; // short name; empty for a detached worktree
        QString head;   // empty when git printed none
        bool isBare = false;
        bool operator==(const Worktree &) const = default;
    };

    // A worktree's path, or why there is none.
    struct Creation
    {
        QString path;
        std::optional<WorktreeError> error;
        // What this call made itself. A worktree found already there, perhaps made a moment
        // earlier by a concurrent caller with the same name, is not this caller's to undo.
        bool madeWorktree = false;
        bool madeBranch = false;
    };

    // The process's instance; its first use detects a repository from the current or the
    // executable's folder (not under test, where those are the developer's checkout).
    static WorktreeManager &shared();
    // A manager that has detected nothing yet; tests use their own.
    WorktreeManager() = default;
    WorktreeManager(const WorktreeManager &) = delete;
    WorktreeManager &operator=(const WorktreeManager &) = delete;

    std::optional<QString> repoRoot() const;
    QSet<QString> prunedRoots() const;

    // Detection and listing.
    void detectRepoRoot(const std::optional<QString> &directory);
    // The top of the main repository that holds the folder, also from inside one of its
    // linked worktrees; none outside a repository.
    static std::optional<QString> resolveRepoRoot(const QString &directory);
    // git's own words when it declines the repository that holds the folder because
    // another user owns it (safe.directory); none otherwise.
    static std::optional<QString> refusedRepositoryText(const QString &directory);
    bool isGitRepo(const QString &directory) const;
    // The branch checked out in the folder; none on a detached HEAD, outside a
    // repository or when git cannot run.
    std::optional<QString> detectDefaultBranch(const QString &directory) const;
    bool hasOriginRemote(const QString &directory) const;
    QList<Worktree> runWorktreeList(const QString &directory) const;

    // Creation, branch names and the registry.
    Creation createWorktree(const QString &name, const std::optional<QString> &baseBranch,
                            const QString &repoRoot);
    static QString safeBranchName(const QString &text);
    // The longest name safeBranchName gives, in characters (it leaves only ASCII).
    static constexpr qsizetype branchNameLength = 40;
    // Where the application makes a repository's worktrees: "<root>/.quorvane/worktrees".
    static QString worktreesFolder(const QString &root);
    // "quorvane/": every worktree the application makes has a branch under it.
    static QString managedBranchPrefix();
    static QString branchNameFromTask(const QString &task);
    std::optional<QString> recordedBaseBranch(const QString &root, const QString &path) const;
    // The same for several worktrees of one repository, finding its registry once: a
    // listing asks for every worktree at each refresh. Paths without a record are absent.
    QHash<QString, QString> recordedBaseBranches(const QString &root, const QStringList &paths) const;

    // Removal, branches and checkout. The optional texts are none on success, else the
    // text for the owner.
    std::optional<WorktreeError> removeWorktree(const QString &repoRoot, const QString &path);
    std::optional<QString> deleteBranch(const QString &branch, const QString &root);
    QStringList branches(const QString &directory) const;
    std::optional<QString> checkout(const QString &branch, const QString &directory);

    // Diffs, change sizes and the merged check.
    static DiffStat parseShortstat(const QString &summary);
    // The uncommitted change of tracked files; none when git fails.
    std::optional<DiffStat> diffStat(const QString &directory) const;
    std::optional<BranchStat> branchStat(const QString &directory, const std::optional<QString> &base) const;
    // None when all six numbers are zero: the sidebar then shows no figures.
    static std::optional<SidebarSegments> sidebarSegments(const BranchStat &stat);
    ReviewDiff reviewDiff(const QString &worktreePath, const QString &base) const;
    // head: the commit to sum up (the one a review diff showed); the worktree's HEAD when empty.
    RecapInputs recapInputs(const QString &worktreePath, const QString &base, const QString &head = {}) const;
    static bool isMerged(const QString &branch, const QString &repoRoot);
    // How many commits of the local branch `base` does not hold; none when git fails.
    static std::optional<qint64> commitsNotIn(const QString &branch, const QString &base, const QString &repoRoot);

    // Test seam: the folder detection uses as the executable's (empty: the real one).
    static void setApplicationDirForTesting(const QString &path);

private:
    // git's porcelain listing in its NUL-ended ("-z") form.
    static QList<Worktree> parseWorktreeList(const QByteArray &listing);
    bool tryDetect(const QString &directory);
    void pruneWorktrees(const QString &root);
    void repairMovedWorktrees(const QString &root);

    mutable std::mutex m_lock;
    std::optional<QString> m_repoRoot;
    QSet<QString> m_prunedRoots;
};
