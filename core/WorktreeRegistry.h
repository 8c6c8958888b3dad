#pragma once
// The repository's two files about our worktrees: the exclude line that hides the
// worktrees folder from git, and the registry of each worktree's base branch
// (info/quorvane-worktrees.json in git's common folder).

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace WorktreeRegistry {
struct Paths
{
    QString excludeFile;
    QString registryFile;
};

// Where git keeps them for the repository at root. Asked of git because in a linked
// worktree or a submodule ".git" is a file, not a folder. None when git does not answer.
std::optional<Paths> locate(const QString &root);

// Adds the line ".quorvane/worktrees" unless a line already says so (trailing blanks
// allowed, as git allows them). False when the file could not be written.
bool ensureExcluded(const QString &excludeFile);
// Whether an exclude file's bytes hold the pattern as a line git reads so: git drops a
// pattern's trailing spaces (and a line's carriage return, a file's byte-order mark) and
// nothing else.
bool listsPattern(QByteArrayView excludeBytes, QByteArrayView pattern);

// The registry's members, when the file parses as an object of objects.
std::optional<QJsonObject> read(const QString &registryFile);

// Records path -> {baseBranch, createdAt}. With keepExisting an existing record of the
// path stays as it is. A file that does not parse is kept aside as ".bad" first.
bool record(const QString &registryFile, const QString &path, const QString &baseBranch,
            bool keepExisting, const QDateTime &now);

// Gives each record of an old path in `moves` its new path, unless the new path has a
// record of its own. False when the file could not be read or written.
bool move(const QString &registryFile, const QHash<QString, QString> &moves);

// The base recorded for exactly this path text.
std::optional<QString> baseBranch(const QString &registryFile, const QString &path);
// The same in members already read, for a caller that asks for several paths.
std::optional<QString> baseBranch(const QJsonObject &registry, const QString &path);
}
