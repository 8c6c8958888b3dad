#pragma once
// Turns a pasted text into something the player can play: a video id of the video
// service (a bare id, a watch, embed, shorts or short link), or else a direct media link
// (http or https) or an existing local file (a path or a file URL).

#include <QString>

#include <optional>

namespace YouTubeLink {
// The service's hosts, as constants: links are recognised by them, and the metadata and
// thumbnails come from them over TLS.
inline constexpr const char *shortLinkDomain = "youtu.be";
inline constexpr const char *mainDomain = "youtube.com";

std::optional<QString> videoID(const QString &text);
// 11 characters, each a letter or number (any script), "_" or "-".
bool isValidID(const QString &text);

// A direct media link or local file the player plays itself: an http or https link with
// a host other than the service's (as pasted, trimmed), or the absolute path of an existing regular file given as
// a path or a file URL. Nothing for anything else.
std::optional<QString> mediaLink(const QString &text);
// What the link field plays for a text: the video id, else the media link.
std::optional<QString> trackID(const QString &text);
}
