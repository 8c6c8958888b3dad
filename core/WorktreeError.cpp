/*
 * Prefixes the stored text with the operation that failed.
 */
#include "WorktreeError.h"

QString WorktreeError::localizedDescription() const
{
    switch (kind) {
    case Kind::creationFailed:
        return QStringLiteral("Worktree creation failed: ") + text;
    case Kind::removeFailed:
        return QStringLiteral("Worktree removal failed: ") + text;
    case Kind::launchFailed:
        // Leaves the switch, so the system's reason returns unprefixed.
        break;
    }
    return text;
}
