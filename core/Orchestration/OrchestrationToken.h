#pragma once
// The control socket's shared secret in "orch-token" of the configuration folder. Only a
// regular 0600 file of this user counts: anything else at the path (a link, another
// mode, another owner) is replaced, so no one else chose or can read the token. The
// token is never logged.

#include <QString>

#include <functional>
#include <optional>

namespace OrchestrationToken {
// The file's text trimmed, when it is a regular 0600 file of this user and not blank.
std::optional<QString> read(const QString &path);
// 32 bytes of system randomness as 64 lower-case hex digits.
QString makeToken();
// read(), else a new token written as the whole file (0600, created exclusively without
// following links). The parent folder is created 0700, or narrowed to 0700 when it is
// this user's and wider. The token serves the process even when the write failed.
QString loadOrCreate(const QString &path, const std::function<QString()> &generator = makeToken);
// "<configuration folder>/orch-token".
QString defaultPath();
}
