#pragma once
// The ssh command lines of remote tmux tabs. Each value that reaches the remote shell is
// single-quoted; names and hosts that could be read as options are refused before.

#include "Remote/RemoteHost.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace RemoteCommand {
// Runs the quoted script in the owner's login shell on the host.
QString loginShellPrefix();
// The names our tabs give their tmux sessions: letters, digits, ".", "_", "-", and no
// leading "-".
bool isSafeTmuxSession(const QString &name);
// None when the host's address or the session name is refused.
std::optional<QStringList> killSSHArguments(const RemoteHost &host, const QString &tmuxSession);
}
