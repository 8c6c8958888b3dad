#include "Agent/Providers/LoginShell.h"

#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString passwdShell()
{
    const struct passwd *entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_shell)
        return {};
    return QFile::decodeName(entry->pw_shell);
}

// Shells that take "-l -i -c" the way zsh does. fish, csh and tcsh read other start-up
// files and another syntax, so a POSIX command line may mean something else there.
bool isPosixLike(const QString &shell)
{
    static const QStringList names{QStringLiteral("zsh"), QStringLiteral("bash"),
                                   QStringLiteral("sh"), QStringLiteral("dash"),
                                   QStringLiteral("ksh"), QStringLiteral("mksh"),
                                   QStringLiteral("ksh93"), QStringLiteral("yash"),
                                   QStringLiteral("ash")};
    return names.contains(QFileInfo(shell).fileName());
}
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

QString LoginShell::choose(const QString &zshPath, const QString &passwdShell)
{
    if (isExecutableFile(zshPath))
        return zshPath;
    if (passwdShell.startsWith(QLatin1Char('/')) && isPosixLike(passwdShell)
        && isExecutableFile(passwdShell))
        return passwdShell;
    return QStringLiteral("/bin/bash");
}

QString LoginShell::program()
{
    return choose(QStringLiteral("/bin/zsh"), passwdShell());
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
