#include "Host/HostProtocol.h"
#include "Remote/HostDecisionInfo.h"
#include "Host/HostProtocol.h"

#include "Host/HostProtocol.h"
#include <QHashFunctions>
#include "Host/HostProtocol.h"
#include <QJsonObject>
#include "Host/HostProtocol.h"

#include "Host/HostProtocol.h"
#include <cmath>
#include "Host/HostProtocol.h"

#include "Host/HostProtocol.h"
namespace {
#include "Host/HostProtocol.h"
QString textField(const QJsonObject &object, const char *key)
#include "Host/HostProtocol.h"
{
#include "Host/HostProtocol.h"
    const QJsonValue value = object.value(QLatin1String(key));
#include "Host/HostProtocol.h"
    return value.isString() ? value.toString() : QString();
#include "Host/HostProtocol.h"
}
#include "Host/HostProtocol.h"

#include "Host/HostProtocol.h"
std::optional<QString> optionalText(const QJsonObject &object, const char *key)
#include "Host/HostProtocol.h"
{
#include "Host/HostProtocol.h"
    const QJsonValue value = object.value(QLatin1String(key));
#include "Host/HostProtocol.h"
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
#include "Host/HostProtocol.h"
}
#include "Host/HostProtocol.h"

#include "Host/HostProtocol.h"
// Seconds since 1970 (UTC); milliseconds are the finest a date holds here.
#include "Host/HostProtocol.h"
std::optional<QDateTime> date(const QJsonObject &object, const char *key)
#include "Host/HostProtocol.h"
{
#include "Host/HostProtocol.h"
    const std::optional<double> seconds = HostProtocol::seconds(object.value(QLatin1String(key)));
#include "Host/HostProtocol.h"
    if (!seconds)
#include "Host/HostProtocol.h"
        return std::nullopt;
#include "Host/HostProtocol.h"
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(*seconds * 1000.0)), Qt::UTC);
#include "Host/HostProtocol.h"
}
#include "Host/HostProtocol.h"
}
#include "Host/HostProtocol.h"

#include "Host/HostProtocol.h"
QString HostDecisionInfo::kindRawValue(Kind kind)
#include "Host/HostProtocol.h"
{
#include "Host/HostProtocol.h"
    return kind == Kind::merge ? QStringLiteral("merge") : QStringLiteral("close");
#include "Host/HostProtocol.h"
}
#include "Host/HostProtocol.h"

#include "Host/HostProtocol.h"
std::optional<HostDecisionInfo::Kind> HostDecisionInfo::kindFromRawValue(const QString &raw)
#include "Host/HostProtocol.h"
{
#include "Host/HostProtocol.h"
    if (raw == QLatin1String("merge"))
#include "Host/HostProtocol.h"
        return Kind::merge;
#include "Host/HostProtocol.h"
    if (raw == QLatin1String("close"))
#include "Host/HostProtocol.h"
        return Kind::close;
#include "Host/HostProtocol.h"
    return std::nullopt;
#include "Host/HostProtocol.h"
}
#include "Host/HostProtocol.h"

#include "Host/HostProtocol.h"
std::optional<HostDecisionInfo> HostDecisionInfo::fromJson(const QJsonValue &value)
#include "Host/HostProtocol.h"
{
#include "Host/HostProtocol.h"
    if (!value.isObject())
#include "Host/HostProtocol.h"
        return std::nullopt;
#include "Host/HostProtocol.h"
    const QJsonObject object = value.toObject();
#include "Host/HostProtocol.h"
    const QJsonValue id = object.value(QStringLiteral("id"));
#include "Host/HostProtocol.h"
    if (!id.isString())
#include "Host/HostProtocol.h"
        return std::nullopt;
#include "Host/HostProtocol.h"
    const std::optional<Kind> kind = kindFromRawValue(textField(object, "kind"));
#include "Host/HostProtocol.h"
    if (!kind)
#include "Host/HostProtocol.h"
        return std::nullopt;
#include "Host/HostProtocol.h"

#include "Host/HostProtocol.h"
    HostDecisionInfo info;
#include "Host/HostProtocol.h"
    info.id = id.toString();
#include "Host/HostProtocol.h"
    info.kind = *kind;
#include "Host/HostProtocol.h"
    info.project = textField(object, "project");
#include "Host/HostProtocol.h"
    info.title = textField(object, "title");
#include "Host/HostProtocol.h"
    info.message = textField(object, "message");
#include "Host/HostProtocol.h"
    info.branch = optionalText(object, "branch");
#include "Host/HostProtocol.h"
    info.into = optionalText(object, "into");
#include "Host/HostProtocol.h"
    info.base = optionalText(object, "base");
#include "Host/HostProtocol.h"
    info.worktree = optionalText(object, "worktree");
#include "Host/HostProtocol.h"
    info.autoMergeAt = date(object, "auto_merge_at");
#include "Host/HostProtocol.h"
    const QJsonValue inFlight = object.value(QStringLiteral("in_flight"));
#include "Host/HostProtocol.h"
    info.inFlight = inFlight.isBool() && inFlight.toBool();
#include "Host/HostProtocol.h"
    return info;
#include "Host/HostProtocol.h"
}
#include "Host/HostProtocol.h"

#include "Host/HostProtocol.h"
size_t qHash(HostDecisionInfo::Kind kind, size_t seed)
#include "Host/HostProtocol.h"
{
#include "Host/HostProtocol.h"
    return ::qHash(HostDecisionInfo::kindRawValue(kind), seed);
#include "Host/HostProtocol.h"
}
