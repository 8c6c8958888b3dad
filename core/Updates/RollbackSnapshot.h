#pragma once
// One saved copy of a build that an update replaced, as the rollback manifest records it.

#include <QDateTime>
#include <QJsonObject>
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

    // "savedAt" in whole seconds, UTC, with a Z; "replacedBy" left out when absent.
    QJsonObject toJson() const;
    // None when one of the four required keys is missing or of another type, or the date
    // does not parse.
    static std::optional<RollbackSnapshot> fromJson(const QJsonObject &object);
};
