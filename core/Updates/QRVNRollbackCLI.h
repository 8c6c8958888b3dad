#pragma once
// Entry of the "rollback" and "--rollback" commands: replaces the process with the
// installed rollback script, or exits with an error.

#include <QStringList>

namespace QRVNRollbackCLI {
[[noreturn]] void run(const QStringList &arguments);
}
