#pragma once
// Runs one owner-written command line in the owner's login shell ($SHELL, else the
// password database's shell, else /bin/sh, with -l -c), for watchdogs and the toolkit.

#include "ProcessRunner.h"

#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace OwnerShellCommand {
QString shell();

// What becomes of a stream that something the command left running in the background
// still held open when the command ended: nothing, for a caller that acts on the text and
// must not act on a fragment, or what the command wrote before it ended, for one that
// shows it to the owner.
enum class HeldOpen { dropped, kept };

// The completion gets the standard output followed directly by the standard error (or
// the launch error) and the exit status (-1 when the shell could not start); it runs on
// context's thread. Returns the child's pid, or -1. With `keptBytes`, a stream keeps only
// its last bytes, which then follow a line "…".
qint64 run(const QString &command, const std::optional<QString> &directory, std::optional<double> timeoutSeconds,
           QObject *context, std::function<void(const QString &output, qint32 status)> completion,
           HeldOpen heldOpen = HeldOpen::dropped, std::optional<qsizetype> keptBytes = std::nullopt);
}
