/*
 * Converts a snapshot to JSON and back, with the time in UTC. Reading is all or nothing: one
 * unusable field rejects the whole record.
 */
#include "Updates/RollbackSnapshot.h"

QJsonObject RollbackSnapshot::toJson() const
{
    // ISODate writes whole seconds, so a fraction in the saved time does not survive the round
    // trip.
    QJsonObject object{{QStringLiteral("version"), version},
                       {QStringLiteral("build"), build},
                       {QStringLiteral("bundlePath"), bundlePath},
                       {QStringLiteral("savedAt"), savedAt.toUTC().toString(Qt::ISODate)}};
    if (replacedBy)
        object.insert(QStringLiteral("replacedBy"), *replacedBy);
    return object;
}

std::optional<RollbackSnapshot> RollbackSnapshot::fromJson(const QJsonObject &object)
{
    // A missing key fails this test as well, but an empty string passes; only the time is checked
    // further.
    for (const char *key : {"version", "build", "bundlePath", "savedAt"}) {
        if (!object.value(QLatin1String(key)).isString())
            return std::nullopt;
    }
    const QDateTime savedAt = QDateTime::fromString(object.value(QStringLiteral("savedAt")).toString(), Qt::ISODate);
    if (!savedAt.isValid())
        return std::nullopt;
    RollbackSnapshot snapshot{object.value(QStringLiteral("version")).toString(),
                              object.value(QStringLiteral("build")).toString(),
                              object.value(QStringLiteral("bundlePath")).toString(), savedAt.toUTC(), std::nullopt};
    // Absent and null both mean no replacing version; any other value that is not a string rejects
    // the record.
    const QJsonValue replacedBy = object.value(QStringLiteral("replacedBy"));
    if (replacedBy.isString())
        snapshot.replacedBy = replacedBy.toString();
    else if (!replacedBy.isUndefined() && !replacedBy.isNull())
        return std::nullopt;
    return snapshot;
}
