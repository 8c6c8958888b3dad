#pragma once
// Strict JSON reading and date writing shared by the model catalog's records: a missing
// required key or a value of the wrong type fails the whole record, a null counts as an
// absent optional value, and dates are ISO 8601 in UTC with whole seconds.

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace CatalogJson {
// "2025-03-01T09:30:00Z"
QString formatDate(const QDateTime &date);
// The internet date-time form without fractional seconds ("Z" or "+hh:mm"); else absent.
std::optional<QDateTime> parseDate(const QJsonValue &value);

// Each returns false when the member has the wrong type; `out` is then unspecified.
// Optional readers leave `out` absent for a missing member or a null.
bool readOptionalString(const QJsonObject &object, const QString &key,
                        std::optional<QString> &out);
bool readOptionalStringList(const QJsonObject &object, const QString &key,
                            std::optional<QStringList> &out);
bool readOptionalDate(const QJsonObject &object, const QString &key,
                      std::optional<QDateTime> &out);
bool readRequiredDate(const QJsonObject &object, const QString &key, QDateTime &out);
// A JSON number without a fractional part that fits a 64-bit signed integer.
bool readInteger(const QJsonValue &value, qint64 &out);
// Whether the member is missing or null.
bool isAbsent(const QJsonObject &object, const QString &key);
}
