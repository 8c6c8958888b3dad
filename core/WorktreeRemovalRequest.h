#pragma once
// What the sidebar's "remove worktree" menu item carries in its QAction::data(): the
// worktree to remove and the repository that owns it.

#include <QMetaType>
#include <QString>

#include <optional>

struct WorktreeRemovalRequest
{
    QString path;                  // the worktree's folder
    QString repoRoot;              // the root of the repository that owns it
    std::optional<QString> branch; // absent for a worktree without a branch

    bool operator==(const WorktreeRemovalRequest &other) const = default;
};

Q_DECLARE_METATYPE(WorktreeRemovalRequest)
