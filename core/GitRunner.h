#pragma once
// How every git command of the worktree code runs: one git child per command with
// core.fsmonitor switched off (a repository's config must not make us run its monitor
// program), and one of the three time limits.

#include "ProcessRunner.h"

#include <QString>
#include <QStringList>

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
};

// arguments are git's own, "-C" included where the command uses it.
ProcessRunner::Result run(const QStringList &arguments, Limit limit, const Options &options = {});

// This process's environment without GIT_DIR, GIT_WORK_TREE and the other GIT_ variables,
// for commands that must act on the repository they name and no other.
ProcessRunner::Environment environmentWithoutGitVariables();

// True when git could not be started at all (as opposed to ending with a status).
bool failedToStart(const ProcessRunner::Result &result);

// A branch or base that git would read as an option is refused before git runs: the
// text for the owner, or none when the name is acceptable.
std::optional<QString> refuseOptionLike(const QString &what, const QString &name);

// The program behind every git call: /usr/bin/git, or a stand-in a test installed.
QString executable();
// Test seam, not a setting: an empty path restores /usr/bin/git.
void setExecutableForTesting(const QString &path);
}
