#pragma once
// The rows a file tree shows: a folder and, below each expanded folder, its entries,
// in pre-order with their depth. The walk reads only through the listing it is given,
// so host mode's mirror runs it over a host's listings and it needs nothing but QtCore.

#include <QList>
#include <QSet>
#include <QString>

#include <functional>

namespace FileTreeScan {
struct FileTreeRow
{
    QString name;
    QString fullPath; // absolute, on this computer or, for a mirrored project, on the host
    bool isDir = false; // a link to a folder counts as a folder
    int depth = 0;      // 0 for the entries of the root itself

    bool operator==(const FileTreeRow &other) const = default;
};

// One folder's rows in the listing's order; the walk sets their depth.
using Listing = std::function<QList<FileTreeRow>(const QString &folder)>;

// Lists the root, and every folder in `expanded` whose ancestors up to the root are all
// expanded, right after its own row. Any thread: it touches only what `list` touches.
QList<FileTreeRow> scanFileTree(const QString &root, const QSet<QString> &expanded, const Listing &list);
// The same walk over the local file system with the two filters.
QList<FileTreeRow> scanFileTree(const QString &root, const QSet<QString> &expanded, bool hideHidden,
                                bool hideLibraries);
// One local folder as rows at depth 0; a folder that cannot be read gives none.
QList<FileTreeRow> listDir(const QString &path, bool hideHidden, bool hideLibraries);
// `folder` joined with `name` as one path component.
QString childPath(const QString &folder, const QString &name);
}
