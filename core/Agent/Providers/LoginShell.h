#pragma once
// The owner's login shell for the short scripts we run in it (where is an agent's
// executable, which version is it): zsh when installed, else the owner's own shell when
// it speaks POSIX sh, else bash. Running the start-up files is the point: they are where
// owners put the folders their tools live in.

#include <QString>
#include <QStringList>

namespace LoginShell {
// "/bin/zsh" when it is an executable file, else the password database's shell when its
// name is that of a POSIX-like shell and it is executable, else "/bin/bash".
QString program();
// The same choice from given facts, so that it can be checked without changing the host.
QString choose(const QString &zshPath, const QString &passwdShell);
// "-l", "-i" and "+m" when interactive, "-c", the command line as one word.
QStringList arguments(const QString &commandLine, bool interactive);
// True for an executable regular file (links followed).
bool isExecutableFile(const QString &path);
}
