#pragma once
// One saved copy of a build that an update replaced, as the rollback manifest records it.

#include <QDateTime>
#include <QString>

#include <optional>

struct RollbackSnapshot
{
    QString version; // short version of the saved build
    QString build;   // its build number
    QString bundlePath;
    QDateTime savedAt;
    std::optional<QString> replacedBy; // the version of the update that replaced it
    bool operator==(const RollbackSnapshot &other) const = default;
};
