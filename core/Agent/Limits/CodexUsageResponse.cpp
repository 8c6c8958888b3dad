/*
 * Parses the usage endpoint's JSON answer into optional fields, descending from the answer to its
 * windows and their numbers. At each level an absent or null key passes as unset, while a wrong
 * type fails the whole decode.
 */
#include "Agent/Limits/CodexUsageResponse.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
bool isAbsentValue(const QJsonValue &value) { return value.isUndefined() || value.isNull(); }

// The result tells whether the key was acceptable, not whether it was there: true with `out`
// unchanged means absent or null.
bool readNumber(const QJsonObject &object, const char *key, std::optional<double> &out)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (isAbsentValue(value))
        return true;
    if (!value.isDouble())
        return false;
    out = value.toDouble();
    return true;
}

bool readWindow(const QJsonObject &object, const char *key, std::optional<CodexUsageWindow> &out)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (isAbsentValue(value))
        return true;
    if (!value.isObject())
        return false;
    const QJsonObject window = value.toObject();
    CodexUsageWindow decoded;
    if (!readNumber(window, "used_percent", decoded.usedPercent)
        || !readNumber(window, "reset_at", decoded.resetAt)
        || !readNumber(window, "reset_after_seconds", decoded.resetAfterSeconds)
        || !readNumber(window, "limit_window_seconds", decoded.limitWindowSeconds))
        return false;
    // Set only once all four numbers were acceptable, so a window is never half filled.
    out = decoded;
    return true;
}
}

std::optional<CodexUsageResponse> CodexUsageResponse::decode(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    CodexUsageResponse response;
    const QJsonValue rate = document.object().value(QStringLiteral("rate_limit"));
    // An object without "rate_limit" is a valid answer with no windows, unlike the nullopt for a
    // malformed one.
    if (isAbsentValue(rate))
        return response;
    if (!rate.isObject())
        return std::nullopt;
    CodexRateLimit rateLimit;
    if (!readWindow(rate.toObject(), "primary_window", rateLimit.primaryWindow)
        || !readWindow(rate.toObject(), "secondary_window", rateLimit.secondaryWindow))
        return std::nullopt;
    response.rateLimit = rateLimit;
    return response;
}
