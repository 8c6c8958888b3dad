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
