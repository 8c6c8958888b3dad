#pragma once
// How every git command of the application runs: one git child per command with
// core.fsmonitor switched off (a repository's config must not make us run its monitor
// program), and one of the three time limits. A command in a linked worktree nested in
// its repository (every worker's) names the worktree's real administrative folder, the
// repository and the work tree itself, and reads no system config, no hooks and no
// attributes outside the tree: a sandboxed worker writes its worktree and its `.git`
// file, and nothing it writes there may decide what the owner's git runs.

#include "ProcessRunner.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace GitRunner {
// none for the commands that change the repository, 5 s for status-like queries,
// 10 s for diffs and logs, 60 s for making a worktree (the owner waits on it).
enum class Limit { untimed, status, diff, worktree };

struct Options
{
    std::optional<QString> workingDirectory;
    std::optional<ProcessRunner::Environment> environment;
    ProcessRunner::Streams streams = ProcessRunner::Streams::separate;
    // Another index and work tree than the folder's own (GIT_INDEX_FILE, GIT_WORK_TREE):
    // git then runs in that work tree and reads its .gitattributes, not the folder's.
    std::optional<QString> indexFile;
    std::optional<QString> workTree;
};

// arguments are git's own, "-C" included where the command uses it. The folder the
// command runs in ("-C", else the working directory) decides how git is told where its
// repository is; a worktree whose files no longer agree with its repository is refused
// without running git: exit status 128 and the refusal as the error text.
ProcessRunner::Result run(const QStringList &arguments, Limit limit, const Options &options = {});

// Where a folder's git lives, read from the files git itself reads, never by running git
// in the folder.
struct Tree
{
    QString workTree;  // the top of the working tree
    QString gitDir;    // its administrative folder
    QString commonDir; // the repository's shared folder (objects, refs, config)
    bool linked = false; // a linked worktree nested in its repository's working tree
    bool operator==(const Tree &) const = default;
};
struct TreeLookup
{
    std::optional<Tree> tree;        // none: not in a working tree (git will say so)
    std::optional<QString> refusal;  // the text for the owner when git must not run there
};
TreeLookup locateTree(const QString &folder);
// The administrative folder under commonDir/worktrees whose "gitdir" names workTree's
// ".git"; none when the repository does not know the worktree.
std::optional<QString> adminFolderOf(const QString &commonDir, const QString &workTree);

// This process's environment without GIT_DIR, GIT_WORK_TREE and the other GIT_ variables,
// for commands that must act on the repository they name and no other.
ProcessRunner::Environment environmentWithoutGitVariables();

// `git worktree list --porcelain -z`, its arguments handed to runGit, which adds what the
// caller needs ("-C", an environment). NUL-ended fields read a folder named with a line
// feed as one path. git before 2.36 (Ubuntu 22.04 has 2.34, and a remote host may be
// older still) rejects -z: its line-ended listing is then read with each line end taken
// for a NUL, which is the same listing for every name without a line feed.
ProcessRunner::Result listWorktrees(const std::function<ProcessRunner::Result(const QStringList &)> &runGit);

// True when git could not be started at all (as opposed to ending with a status).
bool failedToStart(const ProcessRunner::Result &result);

// A branch or base that git would read as an option is refused before git runs: the
// text for the owner, or none when the name is acceptable.
std::optional<QString> refuseOptionLike(const QString &what, const QString &name);

// The program behind every git call: /usr/bin/git, or a stand-in a test installed.
QString executable();
// Test seam, not a setting: an empty path restores /usr/bin/git.
void setExecutableForTesting(const QString &path);
// Test seam, not a setting: how long a call of this limit may take (0 restores its own:
// 5 s for status, 10 s for diff, 60 s for worktree), so that a test of a hanging git need
// not wait the owner's full minute, and one that holds git on purpose is not cut short
// by a loaded machine.
void setLimitForTesting(Limit limit, double seconds);
}
