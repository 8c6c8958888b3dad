#pragma once
// Names and writes the small per-session files of agent launches (MCP configuration,
// bridge launcher, private tool homes): "quorvane-<kind>-<SESSION-UUID>.<ext>" in the
// per-user runtime folder. They carry the control socket's token, so they are created
// exclusively with their final mode and only inside a folder private to the user.

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QUuid>

namespace CrownScratch {
// The folder the scratch files live in: the private runtime folder when one can be had,
// else the name of the fallback folder (which `write` then refuses unless it is private).
QString folder();
QString path(const QString &kind, const QUuid &sessionID, const QString &ext);
// Replaces whatever is at path with a new file of mode 0700 (executable) or 0600. Fails
// when the folder is missing or not private to the user; nothing is logged here.
bool write(const QByteArray &data, const QString &path, bool executable);
// Deletes one scratch file (or private-home folder) of a session; missing is no error.
void remove(const QString &kind, const QUuid &sessionID, const QString &ext);
// Deletes the scratch files and folders of every session not in liveSessionIDs: the
// session layer calls it at launch with the ids of all sessions that still exist (in
// every process that shares the runtime folder), so no token outlives its session.
// Returns how many entries were removed.
int discardStale(const QSet<QUuid> &liveSessionIDs);
}
