/*
 * Reads one folder into a sorted list of entries, optionally without dot names and well-known
 * library folders. Each name passes the name filter first, then has its own status read, then its
 * target's if it is a link; the folder test and the library filter rest on that final status.
 * Sorting comes last, once the folder has been read to its end.
 */
#include "FileTreeListing.h"

#include <QCollator>
#include <QFile>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
// Closes the folder on every way out of list; unique_ptr doesn't call it for null, so a failed
// open is fine.
struct DirCloser
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};
}

const QSet<QString> &FileTreeListing::libraryDirNames()
{
    static const QSet<QString> names{
        QStringLiteral("node_modules"), QStringLiteral("Pods"),   QStringLiteral("Carthage"),
        QStringLiteral("DerivedData"),  QStringLiteral("dist"),   QStringLiteral("build"),
        QStringLiteral("out"),          QStringLiteral("target"), QStringLiteral("vendor"),
        QStringLiteral("venv"),         QStringLiteral("__pycache__"),
    };
    return names;
}

std::optional<QList<FileTreeListing::Entry>> FileTreeListing::list(const QString &path, bool hideHidden,
                                                                   bool hideLibraries)
{
    std::unique_ptr<DIR, DirCloser> dir(::opendir(QFile::encodeName(path).constData()));
    if (!dir)
        return std::nullopt;
    // Status is read relative to the open folder: the same entries the names came from,
    // also when the folder is renamed meanwhile, and names need no re-encoding.
    const int dirFd = ::dirfd(dir.get());
    QList<Entry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. A
        // failed status call in an earlier round may have left it set, so it is cleared each time.
        errno = 0;
        const dirent *item = ::readdir(dir.get());
        if (!item)
            break;
        const char *raw = item->d_name;
        if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0)
            continue;
        if (hideHidden && raw[0] == '.')
            continue;
        struct stat own = {};
        if (::fstatat(dirFd, raw, &own, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // vanished since the folder was read
        Entry entry;
        entry.name = QFile::decodeName(raw);
        entry.isSymlink = S_ISLNK(own.st_mode);
        struct stat effective = own;
        if (entry.isSymlink) {
            struct stat target = {};
            if (::fstatat(dirFd, raw, &target, 0) == 0)
                effective = target; // a dangling link keeps its own status
        }
        entry.isDir = S_ISDIR(effective.st_mode);
        // Only folders are filtered, including links to folders: a plain file named "build" stays.
        if (entry.isDir && hideLibraries && libraryDirNames().contains(entry.name))
            continue;
        entry.size = entry.isDir ? 0 : qint64(effective.st_size);
        entry.mtime = double(effective.st_mtim.tv_sec);
        entries.append(std::move(entry));
    }
    if (errno != 0)
        return std::nullopt; // the folder could not be read to its end

    QCollator collator{QLocale::system()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Folders sort before files, so b.txt, Src, a.txt become Src, a.txt, b.txt. Names the collator
    // finds equal keep the order they were read in.
    std::stable_sort(entries.begin(), entries.end(), [&collator](const Entry &a, const Entry &b) {
        if (a.isDir != b.isDir)
            return a.isDir;
        return collator.compare(a.name, b.name) < 0;
    });
    return entries;
}
