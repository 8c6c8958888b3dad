#pragma once
// Reads and writes "watchdogs.json" (the global one in the configuration folder, one in
// each project's ".quorvane" folder). Stateless apart from the global path.

#include "Watchdog.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace WatchdogStore {
QString globalPath();
QString projectPath(const QString &projectDir);

// The file's bytes; absent when nothing readable is there. Links are followed (an owner
// may keep the file among dotfiles), but only a regular file is read.
std::optional<QByteArray> read(const QString &path);
// Absent when the file cannot be read or decoded; one bad rule rejects the whole file.
std::optional<QList<Watchdog>> load(const QString &path, WatchdogScope scope);
std::optional<QList<Watchdog>> decode(const QByteArray &document, WatchdogScope scope);
// The document save writes: pretty-printed, keys sorted, ids in upper-case form.
QByteArray encode(const QList<Watchdog> &rules);
// Writes atomically, making the folder first. False when nothing could be written.
bool save(const QList<Watchdog> &rules, const QString &path);

QList<Watchdog> defaultGlobalWatchdogs();
}
