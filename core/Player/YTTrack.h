#pragma once
// One track of the player: a video-service video (its 11-character id) or a direct media
// link or local file (the link or path is its id), with its title and channel.

#include <QJsonObject>
#include <QString>

#include <optional>

struct YTTrack
{
    QString id;
    QString title;
    QString author; // may be empty

    bool operator==(const YTTrack &) const = default;

    QJsonObject toJson() const;
    // All three keys are required and must be strings.
    static std::optional<YTTrack> fromJson(const QJsonObject &object);
};
