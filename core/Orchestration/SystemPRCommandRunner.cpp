/*
 * Runs one command to its end with prompting switched off, and folds a timeout, a failure without
 * standard output and an ordinary exit into one status and one text.
 */
#include "Orchestration/SystemPRCommandRunner.h"

#include "ProcessRunner.h"

PRCommandRunning::Run SystemPRCommandRunner::run(const QString &executable, const QStringList &arguments,
                                                 const QString &directory) const
{
    ProcessRunner::Environment environment = ProcessRunner::currentEnvironment();
    // A credential or confirmation prompt would wait for a terminal nobody is looking at.
    environment.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    environment.insert(QStringLiteral("GH_PROMPT_DISABLED"), QStringLiteral("1"));
    const ProcessRunner::Result result =
        ProcessRunner::runAndWait(executable, arguments, directory, environment, m_timeoutSeconds);
    // Tested first, since a timeout replaces the exit code and whatever output there was; with the
    // default limit the text reads "timed out after 120s".
    if (result.timedOut)
        return {-1, QStringLiteral("timed out after %1s").arg(m_timeoutSeconds)};
    if (result.exitCode == -1 && result.stdOut.isEmpty())
        return {-1, result.stdErr.trimmed()};
    return {result.exitCode, QString(result.stdOut + result.stdErr).trimmed()};
}
