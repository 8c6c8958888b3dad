#pragma once
// The entries of one folder as a file tree shows them: folders first, then by name, with
// hidden names and the usual library and build folders left out on request. Shared by
// the window's file tree and host mode's file service, so it needs nothing but QtCore.

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace FileTreeListing {
struct Entry
{
    QString name;
    bool isDir = false;     // for a link: whether its target is a folder
    bool isSymlink = false; // the entry itself is a symbolic link
    qint64 size = 0;        // bytes, of a link's target; 0 for a folder
    double mtime = 0;       // whole seconds since 1970, of a link's target

    bool operator==(const Entry &other) const = default;
};

// The folder names hidden by the library filter; compared exactly, with case.
const QSet<QString> &libraryDirNames();

// Empty when the folder cannot be read (missing, not a folder, access denied); an entry
// whose status cannot be read is left out. Reads only the file system: any thread.
std::optional<QList<Entry>> list(const QString &path, bool hideHidden, bool hideLibraries);
}
