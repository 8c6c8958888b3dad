#pragma once
// Finds living processes of this machine through /proc, for tests that check that
// nothing a child started outlives it. Zombies count as gone: a test runner's init may
// never reap them.

#include <QByteArray>
#include <QList>
#include <QUuid>

namespace ProcessScan {
// Processes whose command line is exactly `argv`.
QList<int> withCommandLine(const QList<QByteArray> &argv);
// The environment entry every process of a session's tab carries, for withEnvironmentEntry.
QByteArray sessionEntry(const QUuid &sessionID);
// Processes whose environment holds exactly `entry` ("NAME=value").
QList<int> withEnvironmentEntry(const QByteArray &entry);
// Processes whose executable (or first command-line word) lies inside `folder`.
QList<int> withExecutableUnder(const QString &folder);
// Processes with an environment entry that begins with `prefix` ("HOME=/tmp/x").
QList<int> withEnvironmentPrefix(const QByteArray &prefix);
// True while `pid` runs (a zombie is gone).
bool isAlive(int pid);
// The living processes below `root`: its children, theirs, and so on.
QList<int> descendantsOf(int root);
}
