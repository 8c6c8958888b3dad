/*
 * Turns the bytes of one status document into a snapshot, reading each member through small
 * helpers that give nothing for a wrong type. A missing nested object is read as an empty one, so
 * its fields come out absent without a branch for each. Only broken JSON or a top level that is
 * not an object makes the whole parse fail.
 */
#include "Agent/Limits/ClaudeStatusLineSnapshot.h"

#include "Agent/Limits/LimitsClock.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {
// An empty string counts as absent, so a text that is present has at least one character.
std::optional<QString> text(const QJsonValue &value)
{
    if (!value.isString() || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

std::optional<double> number(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

// Truncated toward zero; a value outside the signed 64-bit range counts as absent.
std::optional<qint64> integer(const QJsonValue &value)
{
    const std::optional<double> n = number(value);
    // The upper bound is 2^63, which no longer fits, hence >=; -2^63 does fit, hence <. Converting
    // a double outside the range would be undefined behaviour. Within it 12.9 gives 12 and -3.7
    // gives -3.
    if (!n || !std::isfinite(*n) || *n >= 9223372036854775808.0 || *n < -9223372036854775808.0)
        return std::nullopt;
    return qint64(std::trunc(*n));
}

// The percentage is required and the reset time is not: a window with only resets_at is dropped,
// one with only used_percentage is kept.
std::optional<LimitWindow> window(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const std::optional<double> used = number(object.value(QStringLiteral("used_percentage")));
    if (!used)
        return std::nullopt;
    LimitWindow result{*used, std::nullopt};
    if (const std::optional<double> resets = number(object.value(QStringLiteral("resets_at"))))
        result.resetsAt = LimitsClock::dateFromSeconds(*resets);
    return result;
}

QJsonObject objectOrEmpty(const QJsonObject &parent, const char *key)
{
    const QJsonValue value = parent.value(QLatin1String(key));
    return value.isObject() ? value.toObject() : QJsonObject();
}
}

std::optional<ClaudeStatusLineSnapshot> ClaudeStatusLineSnapshot::parse(const QByteArray &data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    ClaudeStatusLineSnapshot snapshot;
    snapshot.sessionID = text(root.value(QStringLiteral("session_id")));
    snapshot.transcriptPath = text(root.value(QStringLiteral("transcript_path")));
    snapshot.version = text(root.value(QStringLiteral("version")));

    const QJsonObject model = objectOrEmpty(root, "model");
    snapshot.modelID = text(model.value(QStringLiteral("id")));
    snapshot.modelDisplayName = text(model.value(QStringLiteral("display_name")));
    snapshot.effort = text(objectOrEmpty(root, "effort").value(QStringLiteral("level")));

    const QJsonObject context = objectOrEmpty(root, "context_window");
    // Taken as reported, with no clamping to 0..100.
    snapshot.contextUsedPercent = number(context.value(QStringLiteral("used_percentage")));
    snapshot.contextTokens = integer(context.value(QStringLiteral("total_input_tokens")));
    snapshot.contextWindowSize = integer(context.value(QStringLiteral("context_window_size")));

    const QJsonObject cost = objectOrEmpty(root, "cost");
    snapshot.costUSD = number(cost.value(QStringLiteral("total_cost_usd")));
    snapshot.durationMS = integer(cost.value(QStringLiteral("total_duration_ms")));
    snapshot.linesAdded = integer(cost.value(QStringLiteral("total_lines_added")));
    snapshot.linesRemoved = integer(cost.value(QStringLiteral("total_lines_removed")));

    const QJsonObject rates = objectOrEmpty(root, "rate_limits");
    AgentLimits limits;
    limits.fiveHour = window(rates.value(QStringLiteral("five_hour")));
    limits.weekly = window(rates.value(QStringLiteral("seven_day")));
    // Left unset when neither window was readable, so callers can test limits alone to learn
    // whether the document says anything about them.
    if (!limits.isEmpty())
        snapshot.limits = limits;
    // An empty object {} still gives a snapshot, with every field absent, and so counts as an
    // arrived document.
    return snapshot;
}
