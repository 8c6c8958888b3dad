#pragma once
// Which transcript (Claude Code transcript, Codex rollout) each live usage watcher of
// this process follows. A watcher that must find its agent's transcript by looking for
// the newest one of a folder skips those another watcher holds, so two tabs of one folder
// never follow one conversation. Thread-safe; watchers claim and release on their queues.

#include <QString>
#include <QUuid>

namespace TranscriptClaims {
// Takes the path for owner; false (and nothing changes) when another owner holds it.
bool claim(const QString &path, const QUuid &owner);
// Gives up owner's hold on the path; a path owner does not hold is left alone.
void release(const QString &path, const QUuid &owner);
bool heldByOther(const QString &path, const QUuid &owner);

// Watchers that look for their transcript in a folder and have none yet. While another
// one waits there, a newer transcript is its own conversation coming, not a new one of
// a watcher that already follows one.
void setWaiting(const QString &folder, const QUuid &owner, bool waiting);
bool otherWaiting(const QString &folder, const QUuid &owner);
}
