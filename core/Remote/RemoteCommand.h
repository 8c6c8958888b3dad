#pragma once
// Every ssh line to a saved host is built here: the ssh program, the caller's own options,
// the entry's options, its target, "--" and one remote command. An entry that fails its
// validation never reaches a line, whoever asks. Also the shell quoting of what the
// remote shell reads.

#include "Remote/RemoteHost.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

struct RemoteSessionSpec;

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
// What tmux runs in the session's window: the agent (and its arguments) in the owner's
// login shell on the host.
QString tmuxWindowCommand(const QString &agentCommand, const QStringList &arguments);
// The options set on a new tab session, each the words after "tmux ".
const QStringList &sessionOptions();
// The "sudo apt install tmux" advice the tab, the script and the dialog give.
QString tmuxInstallAdvice();
// The script a remote tmux tab runs on the host. It reports through its exit code:
// 127 no tmux, 1 folder or session unavailable, 75 detached, 0 the agent ended.
QString sessionScript(const RemoteSessionSpec &spec);
// An ssh child's environment: the fixed session variables for zsh, plus the owner's key
// agent when there is one.
QMap<QString, QString> sshEnvironment(const QMap<QString, QString> &parentEnv);
// The interactive tab: a forced terminal, keep-alives, a connect time-out and the
// session script in the login shell.
SshLine remoteTabSSHArguments(const RemoteHost &host, const RemoteSessionSpec &spec, const QString &home);

// None when the entry or the session name is refused.
std::optional<QStringList> killSSHArguments(const RemoteHost &host, const QString &tmuxSession,
                                            const QString &home);
}
