#pragma once
// The host's life-cycle lines on standard error: local time, "[Host pid N]", the message.
// Each line is one write and is synced before the call returns, so the last lines before
// an exit or a kill are on disk when a service manager's journal reads them.

#include <QString>

namespace HostLog {
// Any thread; lines from threads writing at once never interleave.
void write(const QString &message);
}
