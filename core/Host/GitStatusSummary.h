#pragma once
// A project's git state and worktrees as a host reports them to its clients, and the
// short texts a client's sidebar shows of them.

#include <QList>
#include <QString>

#include <optional>

struct GitStatusSummary
{
    bool isRepo = false;
    std::optional<QString> branch; // none on a detached HEAD
    int ahead = 0;
    int behind = 0;
    int staged = 0;
    int modified = 0;
    int untracked = 0;
    int conflicted = 0;
    std::optional<QString> upstream;
    bool operator==(const GitStatusSummary &) const = default;

    // "↑2 ↓1 ±5", or "git" when nothing is ahead, behind or changed.
    QString sidebarDetail() const;
    QString tooltip() const;
    // Every field, so that any change of any of them changes the text.
    QString description() const;
};

struct HostWorktreeInfo
{
    QString path;
    QString branch;
    QString head;
    std::optional<QString> base;
    qint64 insertions = 0;
    qint64 deletions = 0;
    qint64 uncommittedInsertions = 0;
    qint64 uncommittedDeletions = 0;
    bool operator==(const HostWorktreeInfo &) const = default;
};
