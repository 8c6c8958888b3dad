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
}
