#pragma once
// Why a worktree could not be created or removed, with git's own text for the owner.

#include <QString>

struct WorktreeError
{
    // launchFailed: git itself could not be started; text is the system's reason.
    enum class Kind { creationFailed, removeFailed, launchFailed };
    Kind kind = Kind::creationFailed;
    QString text;

    QString localizedDescription() const;
};
