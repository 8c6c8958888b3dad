#pragma once
// The owner's login shell for the short scripts we run in it (where is an agent's
// executable, which version is it) and for the command line of every local tab: the
// shell named in the password database, else $SHELL, else /bin/sh. Running its start-up
// files is the point: they are where owners put the folders their tools live in.
// Our scripts are POSIX sh. A shell that speaks it runs them itself; any other (fish,
// csh, nushell…) is only asked for the PATH its start-up files make, and /bin/sh runs
// the script with that PATH.

#include "ProcessRunner.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace LoginShell {
// The owner's shell, chosen by `choose` from the password database and $SHELL.
QString program();
// The password database's shell when it is an absolute path to an executable file that
// is not a refusal (nologin, false), else the same test on `environmentShell`, else
// "/bin/sh". Given facts, so that it can be checked without changing the host.
QString choose(const QString &passwdShell, const QString &environmentShell);
// True for shells whose "-l -c" line is POSIX sh (zsh, bash, dash, ksh…).
bool speaksPosix(const QString &shell);
// True for csh and tcsh: they take "-l" only as their sole argument, so they can be
// asked nothing as login shells and start as one only with "-l" alone.
bool isCsh(const QString &shell);
// What makes `shell` a login shell before "-c": "-l", or nothing for csh, which takes
// "-l" only as its sole argument ("Unknown option" beside "-c") and reads its rc file
// (where csh owners set PATH) without it.
QStringList loginBeforeCommand(const QString &shell);
// What follows `shell` on the line that turns a tab's shell into the owner's interactive
// login shell on its terminal: "-il", for csh "-l" (interactive on a terminal anyway).
QString interactiveLoginFlags(const QString &shell);
// The arguments that start `shell` as a login shell with nothing to run: "--login" where
// the shell knows that spelling (bash, zsh, fish), else "-l" (dash, csh and the like).
QStringList loginOnlyArguments(const QString &shell);
// For a POSIX shell: "-l", then "-i" and "+m" when interactive, "-c", the command line.
QStringList arguments(const QString &commandLine, bool interactive);
// POSIX sh text to put before a command line that a login shell runs: the PATH the
// shell's start-up files made keeps the folders they put in front, then comes the
// inherited PATH whole, then the rest. Some systems' profile sets PATH afresh (Debian's
// /etc/profile for sh and bash), which would drop the application's PATH. Empty for an
// empty `inheritedPath`.
QString keepingPath(const QString &inheritedPath);
// POSIX sh text that drops an alias and a function named `name`, to put before
// "command -v" in a subshell: an interactive shell answers an alias's text or a
// function's name instead of the executable that the shell's PATH holds.
QString withoutAliasOrFunction(const QString &name);
// True for an executable regular file (links followed).
bool isExecutableFile(const QString &path);

// The PATH that `shell` has after its login (and, when interactive, interactive)
// start-up files, started with `environment` (the application's when none), asked in a
// line that fish and POSIX shells read alike; none when the shell did not answer within
// the time or printed no PATH.
struct ReportedPath
{
    std::optional<QString> path;
    bool timedOut = false;
};
ReportedPath reportedPath(const QString &shell, bool interactive,
                          const std::optional<ProcessRunner::Environment> &environment, double timeoutSeconds);

// Runs a POSIX script with the owner's start-up files in effect, standard input from
// the null device, within one time limit in all: in the owner's shell when it speaks
// POSIX, else in /bin/sh with the PATH that shell reports. `environment` is the child's
// whole environment (the application's when none).
ProcessRunner::Result runScript(const QString &script, bool interactive,
                                const std::optional<ProcessRunner::Environment> &environment,
                                double timeoutSeconds);
}
