/*
 * Counts by comparing the link target of each entry in /proc/self/fd with the file's absolute
 * path.
 */
#pragma once
// The descriptors this process holds open on one file, read from /proc.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

inline int descriptorsOn(const QString &path)
{
    // Symbolic links in the path are not resolved here, while the kernel reports resolved targets,
    // so pass a path without links.
    const QByteArray wanted = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    const QDir fds(QStringLiteral("/proc/self/fd"));
    int count = 0;
    for (const QString &name : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        char target[4096];
        const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(name)).constData(), target, sizeof target);
        if (n > 0 && QByteArray(target, n) == wanted)
            ++count;
    }
    return count;
}
