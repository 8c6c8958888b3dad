#pragma once
// Finds the executable of an agent tool for a launch: the owner's override, then the
// owner's interactive login shell's answer (asked once per name per process), then the
// caller's search path, then well-known folders, and last the bare command name.
// Every call may block: the first shell question for a name takes up to 6 s.

#include <QString>
#include <QStringList>

#include <optional>

namespace AgentBinaryResolver {
// An absolute path when one was found, else binaryName unchanged. Never fails.
QString resolveCommand(const QString &agentID, const QString &binaryName,
                       const QString &augmentedPath, const QStringList &additionalLocations);
QString resolve(const QString &name, const QStringList &extraLocations,
                const QString &augmentedPath, const std::optional<QString> &override);
// The login shell's answer to "command -v <name>", cached per name, negative answers too.
std::optional<QString> resolveViaInteractiveShell(const QString &name);
void invalidateCache(const QString &name);
// Forgets every name, so that the next resolution of each asks the shell again (a
// re-check after installing tools).
void invalidateAllCached();
// Standard output of one command line in the login shell, untrimmed. Empty text when the
// shell could not be started (a diagnostics event says why); absent after a time-out.
std::optional<QString> runLoginShellCommand(const QString &command, bool interactive,
                                            double timeout);
// The lowest line of the output that, stripped of terminal escapes and blanks, is the
// absolute path of an executable file; absent when there is none.
std::optional<QString> firstExecutablePath(const QString &output);
}
