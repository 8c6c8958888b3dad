/*
 * Reads a login file's modification and creation times through statx, without opening the file.
 * The defaultPath functions only build a location; stamp works on the path given at construction.
 */
#include "Agent/Watchers/AuthTokenStamper.h"

#include "Agent/Providers/GrokHome.h"
#include "Agent/Watchers/CodexHome.h"
#include "Platform/UserHome.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace {
QDateTime fromTimestamp(const struct statx_timestamp &t)
{
    // Cuts to whole milliseconds: 5 s and 999999999 ns become 5999 ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000, Qt::UTC);
}
}

std::optional<AuthTokenStamp> AuthFileStamper::stamp() const
{
    struct statx st = {};
    // Flags of 0 follow a symbolic link, so the dates are those of its target.
    if (::statx(AT_FDCWD, QFile::encodeName(m_path).constData(), 0, STATX_MTIME | STATX_BTIME, &st) != 0)
        return std::nullopt;
    // statx can succeed without filling a field; the mask tells which ones hold a value.
    if (!(st.stx_mask & STATX_MTIME))
        return std::nullopt;
    const QDateTime modified = fromTimestamp(st.stx_mtime);
    const QDateTime created = (st.stx_mask & STATX_BTIME) ? fromTimestamp(st.stx_btime) : modified;
    return AuthTokenStamp{modified, created};
}

QString CodexAuthFileStamper::defaultPath()
{
    return CodexHome::path() + QStringLiteral("/auth.json");
}

QString GrokAuthFileStamper::defaultPath()
{
    return GrokHome::ownerHome() + QStringLiteral("/auth.json");
}

QString ClaudeCredentialsFileStamper::defaultPath()
{
    return UserHome::path() + QStringLiteral("/.claude/.credentials.json");
}
