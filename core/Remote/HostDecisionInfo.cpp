/*
 * Decodes a merge or close decision from the host's JSON and maps its kind to and from the wire
 * words. A value that is no object, has no string id or names an unknown kind gives none.
 */
#include "Remote/HostDecisionInfo.h"

#include "Host/HostProtocol.h"

#include <QHashFunctions>
#include <QJsonObject>

#include <cmath>

namespace {
// Seconds since 1970 (UTC); milliseconds are the finest a date holds here.
std::optional<QDateTime> date(const QJsonObject &object, const char *key)
{
    const std::optional<double> seconds = HostProtocol::seconds(object.value(QLatin1String(key)));
    if (!seconds)
        return std::nullopt;
    // Rounds to the nearest millisecond: 1.0006 s becomes 1001 ms, where plain truncation would
    // give 1000.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(*seconds * 1000.0)), Qt::UTC);
}
}

QString HostDecisionInfo::kindRawValue(Kind kind)
{
    // Every value but merge is written as "close", so a further kind would need its own branch
    // here and in kindFromRawValue().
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
    // A numeric id is refused, not converted; an empty string passes.
    const QJsonValue id = object.value(QStringLiteral("id"));
    if (!id.isString())
        return std::nullopt;
    // The match is exact and case-sensitive: "Merge" drops the whole decision.
    const std::optional<Kind> kind = kindFromRawValue(HostProtocol::text(object, "kind"));
    if (!kind)
        return std::nullopt;

    HostDecisionInfo info;
    info.id = id.toString();
    info.kind = *kind;
    info.project = HostProtocol::text(object, "project");
    info.title = HostProtocol::text(object, "title");
    info.message = HostProtocol::text(object, "message");
    info.branch = HostProtocol::optionalText(object, "branch");
    info.into = HostProtocol::optionalText(object, "into");
    info.base = HostProtocol::optionalText(object, "base");
    info.worktree = HostProtocol::optionalText(object, "worktree");
    info.autoMergeAt = date(object, "auto_merge_at");
    const QJsonValue inFlight = object.value(QStringLiteral("in_flight"));
    // Only a JSON true counts; 1 or "true" reads as not in flight.
    info.inFlight = inFlight.isBool() && inFlight.toBool();
    return info;
}

size_t qHash(HostDecisionInfo::Kind kind, size_t seed)
{
    // Equal kinds give the same word and so, under one seed, the same hash, as hash containers
    // require.
    return ::qHash(HostDecisionInfo::kindRawValue(kind), seed);
}
