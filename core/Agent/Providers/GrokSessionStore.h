#pragma once
// Grok's session folders: "<sessions>/<percent-encoded working directory>/<id>[.<ext>]".

#include <QString>

namespace GrokSessionStore {
// The working directory percent-encoded, only letters, digits and "-._~" kept (so every
// slash and blank is escaped).
QString projectFolderName(const QString &workingDirectory);
// Whether the folder has an entry named sessionID or sessionID followed by ".".
bool containsSession(const QString &sessionID, const QString &directory);
}
