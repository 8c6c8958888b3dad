/*
 * Converts a track to a JSON object and back under the same three string keys, so fromJson accepts
 * whatever toJson writes, an empty author included.
 */
#include "Player/YTTrack.h"

QJsonObject YTTrack::toJson() const
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("title"), title}, {QStringLiteral("author"), author}};
}

std::optional<YTTrack> YTTrack::fromJson(const QJsonObject &object)
{
    const QJsonValue id = object.value(QLatin1String("id"));
    const QJsonValue title = object.value(QLatin1String("title"));
    const QJsonValue author = object.value(QLatin1String("author"));
    // A missing key reads as undefined, which fails isString too.
    if (!id.isString() || !title.isString() || !author.isString())
        return std::nullopt;
    return YTTrack{id.toString(), title.toString(), author.toString()};
}
