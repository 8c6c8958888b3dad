#pragma once
// A plain summary of what a worker branch changed, built from git's name-status,
// numstat and one-line log texts: files with their line counts, commits, a headline, a
// breakdown by kind of file and the files by folder. Pure: no process, no file, no state.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class DiffRecap
{
public:
    struct FileChange
    {
        QString status; // the first character of git's status field (A, M, D, R, C, T...)
        QString path;   // for a rename or copy, the new path
        std::optional<QString> oldPath;
        std::optional<qint64> insertions; // none without a numstat row, or "-" (binary)
        std::optional<qint64> deletions;
        bool operator==(const FileChange &) const = default;
    };

    // Declaration order is the order of the breakdown.
    enum class Category { source, tests, docs, config, resources, other };
    static QString toString(Category category);
    static std::optional<Category> categoryFromString(const QString &raw);

    struct CategoryStat
    {
        Category category = Category::other;
        qint64 fileCount = 0;
        qint64 insertions = 0;
        qint64 deletions = 0;
        bool operator==(const CategoryStat &) const = default;
    };

    struct DirectoryGroup
    {
        QString directory;
        QList<FileChange> files;
        bool operator==(const DirectoryGroup &) const = default;
    };

    QList<FileChange> files;
    QStringList commits;

    static DiffRecap build(const QString &nameStatus, const QString &numstat, const QString &log);

    QString headline() const;
    QList<CategoryStat> breakdown() const;
    QList<DirectoryGroup> fileMap() const;
    bool hasSourceWithoutTests() const;

    static Category categoryFor(const QString &path);
    // A path as git printed it, between double quotes with C-style escapes, made plain.
    static QString unquotePath(const QString &path);
    // A numstat path field ("a => b" or "dir/{a => b}/c") as its (old, new) paths.
    static std::pair<QString, QString> expandRename(const QString &field);

    bool operator==(const DiffRecap &) const = default;
};
