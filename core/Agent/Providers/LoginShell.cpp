#include "Agent/Providers/LoginShell.h"

#include "ShellQuote.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {
QString passwdShell()
{
    const struct passwd *entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_shell)
        return {};
    return QFile::decodeName(entry->pw_shell);
}

// A shell field that only refuses a login (service accounts) is no shell to run.
bool usable(const QString &shell)
{
    if (!shell.startsWith(QLatin1Char('/')) || !LoginShell::isExecutableFile(shell))
        return false;
    const QString name = QFileInfo(shell).fileName();
    return name != QLatin1String("nologin") && name != QLatin1String("false") && name != QLatin1String("true");
}

// A start-up file that leaves something running in the background (a sync daemon, a
// "nohup … &") hands it the shell's output, which then stays open after the shell has
// answered and gone: what was read by then is the shell's whole answer, not a time-out.
ProcessRunner::Result answered(ProcessRunner::Result result)
{
    if (result.timedOut && result.exitedInTime) {
        result.stdOut = QString::fromUtf8(result.rawStdOut);
        result.stdErr = QString::fromUtf8(result.rawStdErr);
        result.timedOut = false;
    }
    return result;
}

// Printed before the PATH, so that whatever the start-up files print is passed over.
constexpr char kPathMark[] = "qrvn-login-path";
}

QString LoginShell::withoutAliasOrFunction(const QString &name)
{
    const QString word = ShellQuote::word(name);
    return QStringLiteral("unalias ") + word + QStringLiteral(" 2>/dev/null; unset -f ") + word
         + QStringLiteral(" 2>/dev/null; ");
}

bool LoginShell::isExecutableFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    return ::stat(p.constData(), &st) == 0 && S_ISREG(st.st_mode)
           && ::access(p.constData(), X_OK) == 0;
}

QString LoginShell::choose(const QString &passwdShell, const QString &environmentShell)
{
    if (usable(passwdShell))
        return passwdShell;
    if (usable(environmentShell))
        return environmentShell;
    return QStringLiteral("/bin/sh");
}

QString LoginShell::program()
{
    return choose(passwdShell(), qEnvironmentVariable("SHELL"));
}

bool LoginShell::speaksPosix(const QString &shell)
{
    static const QStringList names{QStringLiteral("zsh"), QStringLiteral("bash"),
                                   QStringLiteral("sh"), QStringLiteral("dash"),
                                   QStringLiteral("ksh"), QStringLiteral("mksh"),
                                   QStringLiteral("ksh93"), QStringLiteral("yash"),
                                   QStringLiteral("ash"), QStringLiteral("busybox")};
    return names.contains(QFileInfo(shell).fileName());
}

bool LoginShell::isCsh(const QString &shell)
{
    const QString name = QFileInfo(shell).fileName();
    return name == QLatin1String("csh") || name == QLatin1String("tcsh") || name == QLatin1String("bsd-csh");
}

QString LoginShell::interactiveLoginFlags(const QString &shell)
{
    // tcsh refuses "-il" ("Unknown option"), and the tab would end at once.
    return isCsh(shell) ? QStringLiteral("-l") : QStringLiteral("-il");
}

QStringList LoginShell::loginOnlyArguments(const QString &shell)
{
    static const QStringList longForm{QStringLiteral("bash"), QStringLiteral("zsh"), QStringLiteral("fish")};
    if (longForm.contains(QFileInfo(shell).fileName()))
        return {QStringLiteral("--login")};
    return {QStringLiteral("-l")};
}

QStringList LoginShell::arguments(const QString &commandLine, bool interactive)
{
    QStringList args{QStringLiteral("-l")};
    // "+m": no job control. An interactive shell with job control takes over the
    // terminal the application was started from, and stops (SIGTTIN) when its process
    // group is not the terminal's foreground group: the answer then never comes.
    if (interactive)
        args << QStringLiteral("-i") << QStringLiteral("+m");
    args << QStringLiteral("-c") << commandLine;
    return args;
}

QString LoginShell::keepingPath(const QString &inheritedPath)
{
    if (inheritedPath.isEmpty())
        return {};
    // zsh does not split $PATH here; it never sets PATH afresh either, so its PATH simply
    // comes first. The value enters once, as one quoted word.
    return QStringLiteral("qrvn_inherited=") + ShellQuote::word(inheritedPath)
         + QStringLiteral("; qrvn_front=; IFS=:; set -f; for qrvn_dir in $PATH; do "
                          "case \":$qrvn_inherited:\" in *\":$qrvn_dir:\"*) break;; esac; "
                          "qrvn_front=$qrvn_front$qrvn_dir:; done; set +f; unset IFS; "
                          "PATH=$qrvn_front$qrvn_inherited:$PATH; export PATH; "
                          "unset qrvn_inherited qrvn_front qrvn_dir; ");
}

QStringList LoginShell::loginBeforeCommand(const QString &shell)
{
    return isCsh(shell) ? QStringList() : QStringList{QStringLiteral("-l")};
}

LoginShell::ReportedPath LoginShell::reportedPath(const QString &shell, bool interactive,
                                                  const std::optional<ProcessRunner::Environment> &environment,
                                                  double timeoutSeconds)
{
    // "echo" and "printenv" read the same in fish, csh and POSIX shells; fish, which has
    // no "+m", runs "-c" without job control of its own accord.
    QStringList args = loginBeforeCommand(shell);
    if (interactive && speaksPosix(shell))
        args << QStringLiteral("-i") << QStringLiteral("+m");
    else if (interactive)
        args << QStringLiteral("-i");
    // The first "echo" ends a line that the start-up files left open (a window title, a
    // greeting made with printf), so that the mark stands on a line of its own.
    args << QStringLiteral("-c")
         << QStringLiteral("echo; echo ") + QLatin1String(kPathMark) + QStringLiteral("; printenv PATH");
    const ProcessRunner::Result result =
        answered(ProcessRunner::runAndWait(shell, args, std::nullopt, environment, timeoutSeconds));
    if (result.timedOut)
        return {std::nullopt, true};
    const QStringList lines = result.stdOut.split(QLatin1Char('\n'));
    for (qsizetype i = lines.size() - 2; i >= 0; --i) {
        if (lines.at(i).trimmed() != QLatin1String(kPathMark))
            continue;
        const QString path = lines.at(i + 1).trimmed();
        if (path.isEmpty())
            return {};
        return {path, false};
    }
    return {};
}

ProcessRunner::Result LoginShell::runScript(const QString &script, bool interactive,
                                            const std::optional<ProcessRunner::Environment> &environment,
                                            double timeoutSeconds)
{
    const QString shell = program();
    if (speaksPosix(shell)) {
        const QString inherited = environment ? environment->value(QStringLiteral("PATH"))
                                              : qEnvironmentVariable("PATH");
        return answered(ProcessRunner::runAndWait(shell, arguments(keepingPath(inherited) + script, interactive),
                                                  std::nullopt, environment, timeoutSeconds));
    }
    QElapsedTimer clock;
    clock.start();
    const ReportedPath reported = reportedPath(shell, interactive, environment, timeoutSeconds);
    if (reported.timedOut) {
        ProcessRunner::Result result;
        result.timedOut = true;
        return result;
    }
    ProcessRunner::Environment env = environment.value_or(ProcessRunner::currentEnvironment());
    if (reported.path)
        env.insert(QStringLiteral("PATH"), *reported.path);
    const double left = std::max(0.5, timeoutSeconds - double(clock.elapsed()) / 1000.0);
    return answered(ProcessRunner::runAndWait(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, std::nullopt,
                                              env, left));
}
