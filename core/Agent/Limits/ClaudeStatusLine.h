#pragma once
// Where Claude Code's status line is relayed for each session: the status folder, the
// per-session status document, the relay script's path, and the environment that tells
// the relay which session it reports for. Installing the relay is the limits layer's.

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
}
