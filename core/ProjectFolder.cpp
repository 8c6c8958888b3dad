/*
 * Cleans a folder's path as text, and for the lock key then follows its links on disk.
 */
#include "ProjectFolder.h"

#include <QDir>
#include <QFileInfo>

std::optional<QString> ProjectFolder::canonicalPath(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    const QFileInfo info(path);
    if (!info.isDir())
        return std::nullopt;
    return QDir::cleanPath(info.absoluteFilePath());
}

QString ProjectFolder::lockKey(const QString &path)
{
    const QString clean = canonicalPath(path).value_or(path);
    const QString resolved = QFileInfo(clean).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist.
    return resolved.isEmpty() ? clean : resolved;
}
