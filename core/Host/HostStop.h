#pragma once
// Entry of the "host-stop" process mode: asks the running host to stop in an orderly way
// ("host.stop"), prints the outcome and exits 0 (accepted), 1 (no answer, lost, refused)
// or 2 (no host). Never returns.

#include <QStringList>

namespace HostStop {
[[noreturn]] void run(const QStringList &arguments);
// The requester named in the request: the word after the first "--by", else
// "host-stop (pid <parent pid>)".
QString requester(const QStringList &arguments, qint64 parentPid);
}
