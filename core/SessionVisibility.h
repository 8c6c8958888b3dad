#pragma once
// Which of a window's sessions show as tabs and in which order (grouped by worktree),
// whether one may be hidden, and which tab becomes active after the active one is hidden
// or closed. Reads only each session's dismissedAt and worktreePath.

#include <QList>
#include <QString>

class Session;

namespace SessionVisibility {
// "main" for sessions in the project folder.
QString groupKey(const Session &session);
QList<qsizetype> groupedVisibleOrder(const QList<Session *> &sessions);
bool canDismiss(const Session &session);
// sessions: with the hidden one already marked. -1: no active tab.
qsizetype activeIndexAfterDismissing(qsizetype dismissed, qsizetype active, const QList<Session *> &sessions);
// sessions: after the removal.
qsizetype activeIndexAfterRemoving(qsizetype removed, const QList<Session *> &sessions);
}
