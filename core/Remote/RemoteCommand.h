#pragma once
// Every ssh line to a saved host is built here: the ssh program, the caller's own options,
// the entry's options, its target, "--" and one remote command. An entry that fails its
// validation never reaches a line, whoever asks. Also the shell quoting of what the
// remote shell reads.

#include "Remote/RemoteHost.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace RemoteCommand {
// "/usr/bin/ssh" unless a test put another program in its place (empty restores it).
QString sshProgram();
void setSshProgramForTesting(const QString &path);

// One POSIX shell word that holds `text` literally: 'text' with each ' written '\''.
QString quote(const QString &text);
// Runs the quoted script in the owner's login shell on the host.
QString loginShellPrefix();
// One shell word for a folder on the host: a leading "~" becomes "$HOME", the rest is
// quoted.
QString directoryWord(const QString &path);
// The host-mode executable inside the application's data folder on the host, as one shell
// word: its "current" build.
QString hostExecutableWord(const QString &appPath);

struct SshLine
{
    QStringList arguments; // without the program
    QString refusal;       // why no line was built; empty when it was
    bool ok() const { return refusal.isEmpty(); }
};
// callerOptions, the entry's connection options (sharing one connection per host through
// the runtime folder when there is one), the target, "--" and remoteCommand.
SshLine sshLine(const RemoteHost &host, const QStringList &callerOptions, const QString &remoteCommand,
                const QString &home);

// The host link: "exec " + the host-mode executable word + " host-attach".
QString hostAttachCommand(const QString &appPath);
// The ssh line of the host link: batch mode, keep-alives and a connect time-out, then
// the entry's options, its target, "--" and hostAttachCommand of its app path.
SshLine hostAttachSSHArguments(const RemoteHost &host, const QString &home);

// The names our tabs give their tmux sessions: letters, digits, ".", "_", "-", and no
// leading "-".
bool isSafeTmuxSession(const QString &name);
// None when the entry or the session name is refused.
std::optional<QStringList> killSSHArguments(const RemoteHost &host, const QString &tmuxSession,
                                            const QString &home);
}
