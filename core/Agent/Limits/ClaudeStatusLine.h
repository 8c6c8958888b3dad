#pragma once
// Where Claude Code's status line is relayed for each session: the status folder, the
// per-session status document, the relay script's path, and the environment that tells
// the relay which session it reports for. Installing the relay is the limits layer's.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUuid>

namespace ClaudeStatusLine {
// "~/.config/<configDirName>/status", no trailing slash.
QString statusDirectory();
// "<status folder>/<SESSION-UUID>.json".
QString statusFilePath(const QUuid &sessionID);
// "~/.config/<configDirName>/quorvane-statusline-relay.sh".
QString relayPath();
// QRVN_SESSION_ID (upper-case UUID) and QRVN_STATUS_DIR.
QMap<QString, QString> launchEnvironment(const QUuid &sessionID);
// Deletes the session's status document; a missing file is no error.
void discard(const QUuid &sessionID);

// The relay script Claude Code runs as its status-line command: saves each tick's JSON as
// the session's status document, then runs the user's own status-line command on it.
QByteArray relayScript();
// Makes the status folder (0700) and installs the relay; true when the relay is in place.
bool prepare();
// Writes the relay unless it is there with the same bytes and mode 0700. The file is
// replaced in one rename, so processes starting together never leave half a script.
bool installRelay(const QString &path);
}
