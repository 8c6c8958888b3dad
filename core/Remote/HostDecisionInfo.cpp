#include "Remote/HostDecisionInfo.h"

#include <QHashFunctions>
#include <QJsonObject>

#include <cmath>

namespace {
QString text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

std::optional<QString> optionalText(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// Seconds since 1970 (UTC); milliseconds are the finest a date holds here.
std::optional<QDateTime> date(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    const double milliseconds = value.toDouble() * 1000.0;
    // Beyond what a date can hold; the host never sends such a time.
    if (std::fabs(milliseconds) > 8.0e15)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(milliseconds)), Qt::UTC);
}
}

QString HostDecisionInfo::kindRawValue(Kind kind)
{
    return kind == Kind::merge ? QStringLiteral("merge") : QStringLiteral("close");
}

std::optional<HostDecisionInfo::Kind> HostDecisionInfo::kindFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("merge"))
        return Kind::merge;
    if (raw == QLatin1String("close"))
        return Kind::close;
    return std::nullopt;
}

std::optional<HostDecisionInfo> HostDecisionInfo::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue id = object.value(QStringLiteral("id"));
    if (!id.isString())
        return std::nullopt;
    const std::optional<Kind> kind = kindFromRawValue(text(object, "kind"));
    if (!kind)
        return std::nullopt;

    HostDecisionInfo info;
    info.id = id.toString();
    info.kind = *kind;
    info.project = text(object, "project");
    info.title = text(object, "title");
    info.message = text(object, "message");
    info.branch = optionalText(object, "branch");
    info.into = optionalText(object, "into");
    info.base = optionalText(object, "base");
    info.worktree = optionalText(object, "worktree");
    info.autoMergeAt = date(object, "auto_merge_at");
    const QJsonValue inFlight = object.value(QStringLiteral("in_flight"));
    info.inFlight = inFlight.isBool() && inFlight.toBool();
    return info;
}

size_t qHash(HostDecisionInfo::Kind kind, size_t seed)
{
    return ::qHash(HostDecisionInfo::kindRawValue(kind), seed);
}
