/*
 * Reads typed values out of JSON objects and writes dates for the catalog's records. The optional
 * readers first reset their output, then accept a missing or null member through isAbsent, and
 * only then check the type, so a caller can chain them with || and stop at the first failure.
 * Dates in both directions are in UTC.
 */
#include "Agent/Catalog/CatalogJson.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTimeZone>

#include <limits>

QString CatalogJson::formatDate(const QDateTime &date)
{
    // Whole seconds: the milliseconds are cut, never rounded up into the future.
    const QDateTime utc = date.toUTC();
    // A date written and read back can thus be up to a second earlier than the original.
    const QDateTime whole = QDateTime::fromSecsSinceEpoch(utc.toSecsSinceEpoch(), Qt::UTC);
    return whole.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

std::optional<QDateTime> CatalogJson::parseDate(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    // The shape is checked first because Qt::ISODate also takes other forms, such as a date alone
    // or fractional seconds.
    static const QRegularExpression form(QStringLiteral(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)"));
    const QString text = value.toString();
    if (!form.match(text).hasMatch())
        return std::nullopt;
    QDateTime date = QDateTime::fromString(text, Qt::ISODate);
    // The pattern checks only digits and their places; a month of 13 is refused here.
    if (!date.isValid())
        return std::nullopt;
    return date.toUTC();
}

bool CatalogJson::isAbsent(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isUndefined() || value.isNull();
}

bool CatalogJson::readOptionalString(const QJsonObject &object, const QString &key,
                                     std::optional<QString> &out)
{
    out.reset();
    if (isAbsent(object, key))
        return true;
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

bool CatalogJson::readOptionalStringList(const QJsonObject &object, const QString &key,
                                         std::optional<QStringList> &out)
{
    out.reset();
    if (isAbsent(object, key))
        return true;
    const QJsonValue value = object.value(key);
    if (!value.isArray())
        return false;
    // Collected apart from `out`, so a non-string element partway through leaves no partial list
    // behind.
    QStringList list;
    for (const QJsonValue &element : value.toArray()) {
        if (!element.isString())
            return false;
        list.append(element.toString());
    }
    out = list;
    return true;
}

bool CatalogJson::readOptionalDate(const QJsonObject &object, const QString &key,
                                   std::optional<QDateTime> &out)
{
    out.reset();
    if (isAbsent(object, key))
        return true;
    out = parseDate(object.value(key));
    return out.has_value();
}

bool CatalogJson::readRequiredDate(const QJsonObject &object, const QString &key, QDateTime &out)
{
    // A missing key yields an undefined value, which parseDate refuses because it is not a string.
    const std::optional<QDateTime> date = parseDate(object.value(key));
    if (!date)
        return false;
    out = *date;
    return true;
}

bool CatalogJson::readInteger(const QJsonValue &value, qint64 &out)
{
    if (!value.isDouble())
        return false;
    // toInteger() answers the fallback for fractions and out-of-range numbers; two
    // different fallbacks tell a real value from a refusal.
    const qint64 a = value.toInteger(std::numeric_limits<qint64>::min());
    // For 2.5 the two calls give the lowest and the highest qint64, which differ, so it is
    // refused; for 3 both give 3.
    const qint64 b = value.toInteger(std::numeric_limits<qint64>::max());
    if (a != b)
        return false;
    out = a;
    return true;
}
