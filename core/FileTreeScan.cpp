/*
 * Flattens a folder tree into the rows a view shows, each parent directly followed by its expanded
 * contents. scanFileTree starts walk at the root with depth 0, and walk asks the given Listing for
 * each folder; listDir is the one that reads the disk.
 */
#include "FileTreeScan.h"

#include "FileTreeListing.h"

namespace FileTreeScan {
namespace {
void walk(const QString &folder, int depth, const QSet<QString> &expanded, const Listing &list,
          QList<FileTreeRow> &rows)
{
    // Only paths in the finite expanded set are entered, so a link back to a parent folder doesn't
    // by itself make this endless.
    for (FileTreeRow row : list(folder)) {
        row.depth = depth;
        const bool descend = row.isDir && expanded.contains(row.fullPath);
        // Copied before the row is moved into the list, since the recursion still needs it.
        const QString path = row.fullPath;
        rows.append(std::move(row));
        if (descend)
            walk(path, depth + 1, expanded, list, rows);
    }
}
}

QString childPath(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? QString(folder + name) : QString(folder + QLatin1Char('/') + name);
}

QList<FileTreeRow> scanFileTree(const QString &root, const QSet<QString> &expanded, const Listing &list)
{
    QList<FileTreeRow> rows;
    walk(root, 0, expanded, list, rows);
    return rows;
}

QList<FileTreeRow> scanFileTree(const QString &root, const QSet<QString> &expanded, bool hideHidden,
                                bool hideLibraries)
{
    return scanFileTree(root, expanded, [hideHidden, hideLibraries](const QString &folder) {
        return listDir(folder, hideHidden, hideLibraries);
    });
}

QList<FileTreeRow> listDir(const QString &path, bool hideHidden, bool hideLibraries)
{
    QList<FileTreeRow> rows;
    const std::optional<QList<FileTreeListing::Entry>> entries = FileTreeListing::list(path, hideHidden, hideLibraries);
    // An unreadable folder gives no rows, just like an empty one.
    if (!entries)
        return rows;
    rows.reserve(entries->size());
    for (const FileTreeListing::Entry &entry : *entries)
        rows.append(FileTreeRow{entry.name, childPath(path, entry.name), entry.isDir, 0});
    return rows;
}
}
