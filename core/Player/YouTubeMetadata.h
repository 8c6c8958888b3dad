#pragma once
// A video's title and channel from the video service's public oEmbed endpoint, and the
// addresses of its oEmbed answer and thumbnail. Both go over TLS only; a test run may
// point them at a plain-http loopback server instead.

#include "Player/YTTrack.h"

#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

namespace YouTubeMetadata {
// The completion runs once on the main thread: at once when no address can be formed
// (or it is not https), else when the answer is in. A JSON-object body gives a track
// whatever the status (title "YouTube video" and an empty author when missing).
void fetch(const QString &id, QObject *context, std::function<void(std::optional<YTTrack>)> completion);
// The oEmbed request for a video, or an empty URL when it cannot go out.
QUrl oembedURL(const QString &id);
// The thumbnail's address, or an empty URL when it cannot go out.
QUrl thumbnailURL(const QString &id);
// Parses an oEmbed body; nothing unless it is a JSON object.
std::optional<YTTrack> trackFromAnswer(const QString &id, const QByteArray &body);

// The origins the two requests go to ("https://www.youtube.com" and
// "https://i.ytimg.com" unless set). Only https origins, and under test plain-http
// loopback ones, are ever used.
void setOrigins(const QUrl &serviceOrigin, const QUrl &imageOrigin);
// Test seam, not a setting: how long a request may go without a byte before it ends (0
// restores the minute), so that a test of a silent service need not wait the minute.
void setQuietLimitForTesting(int milliseconds);
// A GET on the shared network access, its body handed to `done` on the main thread
// (nothing on a transport error) for an address that may go out; nothing is asked else.
void get(const QUrl &url, QObject *context, std::function<void(std::optional<QByteArray>)> done);
}
