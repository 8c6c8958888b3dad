#pragma once
// The host token: "host-token" in the configuration folder, 64 lower-case hex digits
// that a client of this user reads to authenticate on the host socket. Only this user's
// regular 0600 file counts; anything else there is replaced when the host makes a token.
// The token is never logged, printed or relayed.

#include <QString>

#include <optional>

namespace HostToken {
QString path(const QString &configDir);
// The file's trimmed text; none when it is missing, blank or not this user's 0600 file.
std::optional<QString> read(const QString &configDir);
// read(), else a new token from the system's random generator, written as the whole file
// (0600, created exclusively without following links) in a folder narrowed to 0700. The
// token serves this run even when writing it failed.
QString loadOrCreate(const QString &configDir);
}
