#pragma once
// Runs one short-lived child process (git, the login shell, ssh, an agent's --version)
// with both output pipes drained concurrently, an optional time limit that ends the
// child's whole process group, and one Result. Not for agents on a pseudo-terminal.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QObject;

namespace ProcessRunner {

struct Result
{
    QString stdOut;       // UTF-8, invalid sequences as U+FFFD
    QString stdErr;       // for a child that could not start: the launch error
    qint32 exitCode = -1; // -1 when the child could not be started
    bool timedOut = false;
    QByteArray rawStdOut; // the bytes as written
    QByteArray rawStdErr;
    // Only the last bytes of a stream were kept (see keptBytes of run).
    bool stdOutCut = false;
    bool stdErrCut = false;
    // The child exited of its own accord within the limit, even when timedOut says that
    // a stream it left behind was never closed.
    bool exitedInTime = false;
};
// A stream still open 2 s after the child ended (a grandchild kept it) decodes to an
// empty text and counts as timedOut; its raw bytes hold what was read before the runner
// stopped reading.

using Environment = QMap<QString, QString>;

// `merged` sends standard error into the standard output pipe, so the text keeps the
// order in which the child wrote both; stdErr is then empty.
enum class Streams { separate, merged };

// Returns at once; completion runs exactly once on the thread of `context` (the main
// thread when null), also for a launch failure. Returns the child's pid, or -1 when it
// could not be started. With `keptBytes`, only that many of the last bytes of each
// stream are kept: a child the owner started may print without end.
qint64 run(const QString &executable, const QStringList &arguments,
           const std::optional<QString> &directory,
           const std::optional<Environment> &environment,
           std::optional<double> timeoutSeconds, QObject *context,
           std::function<void(const Result &)> completion,
           std::optional<qsizetype> keptBytes = std::nullopt);

// Blocks the calling thread (never the main thread's job) until the child ended or was
// given up on: at most the limit plus about four seconds.
Result runAndWait(const QString &executable, const QStringList &arguments,
                  const std::optional<QString> &directory = std::nullopt,
                  const std::optional<Environment> &environment = std::nullopt,
                  std::optional<double> timeoutSeconds = std::nullopt,
                  Streams streams = Streams::separate);

// The process environment as a map, for callers that add to it.
Environment currentEnvironment();

// The details that name a child in diagnostics events: "exe" (last path component, "?"
// when none) and "arg0" when the first argument is short and has no space.
QMap<QString, QString> diagDetails(const QString &executable, const QStringList &arguments);
}
