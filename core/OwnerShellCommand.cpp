/*
 * Picks the shell, hands it the command line as a child process and, when that ends, joins its two
 * output streams into one text for the completion.
 */
#include "OwnerShellCommand.h"

#include "Agent/Providers/LoginShell.h"

#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

QString OwnerShellCommand::shell()
{
    const QString fromEnv = qEnvironmentVariable("SHELL");
    // $SHELL is taken without a check, while the shell from the password database must be an
    // executable file or /bin/sh stands in.
    if (!fromEnv.isEmpty())
        return fromEnv;
    // zsh is not a given here: the password database names the owner's own shell.
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell) {
        const QString fromPasswd = QString::fromLocal8Bit(entry->pw_shell);
        if (QFileInfo(fromPasswd).isExecutable())
            return fromPasswd;
    }
    return QStringLiteral("/bin/sh");
}

qint64 OwnerShellCommand::run(const QString &command, const std::optional<QString> &directory,
                              std::optional<double> timeoutSeconds, QObject *context,
                              std::function<void(const QString &, qint32)> completion, HeldOpen heldOpen,
                              std::optional<qsizetype> keptBytes)
{
    const QString program = shell();
    const QStringList args = LoginShell::loginBeforeCommand(program) + QStringList{QStringLiteral("-c"), command};
    return ProcessRunner::run(
        program, args, directory, std::nullopt, timeoutSeconds, context,
        [completion = std::move(completion), heldOpen](const ProcessRunner::Result &r) {
            // Applied to each stream on its own, so both can carry the mark: a cut output "b" and
            // a cut error "d" give "…\nb…\nd". A stream whose text is empty gets none.
            const auto text = [heldOpen](const QByteArray &raw, const QString &decoded, bool cut) {
                const QString kept = heldOpen == HeldOpen::kept ? QString::fromUtf8(raw) : decoded;
                return cut && !kept.isEmpty() ? QStringLiteral("…\n") + kept : kept;
            };
            completion(text(r.rawStdOut, r.stdOut, r.stdOutCut) + text(r.rawStdErr, r.stdErr, r.stdErrCut),
                       r.exitCode);
        },
        keptBytes);
}
