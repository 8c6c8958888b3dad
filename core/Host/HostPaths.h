#pragma once
// Where a client's path lands inside an open project: turned into an absolute and a
// project-relative path, and refused when it leaves the project, by its text or once its
// symbolic links are followed.

#include "Host/HostError.h"

#include <QString>

#include <optional>
#include <variant>

namespace HostPaths {
struct Escape
{
    QString path; // the path that was refused
    QString description() const { return QStringLiteral("path escapes the project: ") + path; }
    HostError error() const { return HostError::failed(description()); }
};

struct Confined
{
    QString abs;
    QString rel; // empty for the project root
    bool operator==(const Confined &other) const = default;
};

// Text only: no link is followed and nothing needs to exist. A path beginning with "~",
// absolute outside the root, or holding a ".." piece escapes; "." pieces and empty pieces
// are dropped.
std::variant<Confined, Escape> confine(const std::optional<QString> &path, const QString &project);

// None when the path, all links followed, is the project root or lies below it (also
// resolved); the failure otherwise, or when the path does not exist.
std::optional<HostError> checkResolved(const QString &abs, const QString &project);

// The path with every symbolic link followed; none when it does not resolve.
std::optional<QString> realPath(const QString &path);

// A descriptor opened below the project, or the errno that stopped it. The open itself
// is the check: openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) from the project's
// descriptor, so a link swapped in after any earlier look can lead nowhere outside.
// Where the kernel lacks openat2, or the path goes through an absolute link (which
// RESOLVE_BENEATH refuses even when it points inside), the path is resolved once and
// walked from the resolved root one piece at a time without following any link; a link
// that appears meanwhile fails the walk. EXDEV means the path leads outside.
struct Opened
{
    int fd = -1;
    int error = 0;
};
Opened openBeneath(const QString &project, const QString &rel, int flags, int mode = 0);
// The failure a client sees for an openBeneath() errno: a missing path or one leading
// outside, as checkResolved() words them; none for any other errno (the caller's text).
std::optional<HostError> beneathError(int error, const QString &abs);
// Tests: take the walk even where the kernel has openat2.
void setWalkOnlyForTesting(bool walkOnly);
}
