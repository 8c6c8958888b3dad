#include "UserHome.h"

#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <vector>

QString UserHome::path()
{
    const QByteArray fromEnv = qgetenv("HOME");
    if (!fromEnv.isEmpty())
        return QFile::decodeName(fromEnv);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    struct passwd entry;
    struct passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
        && found->pw_dir && found->pw_dir[0] != '\0')
        return QFile::decodeName(found->pw_dir);
    // No entry at all (a container user without one): the root folder, as Qt would say,
    // rather than a relative path that lands in the current folder.
    return QStringLiteral("/");
}
