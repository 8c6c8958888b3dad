#pragma once
// "remote_windows.json" in the configuration folder: the identities of the remote and
// host-mode windows open at quit, reopened at the next launch. Only "remote://"
// identities are ever read or written.

#include <QString>
#include <QStringList>

namespace RemoteWindowRestore {
// The configuration folder's file; tests may point it elsewhere.
QString path();
void setPath(const QString &path);
// Empty when the file is missing or unreadable.
QStringList load();
// Each remote identity once, in order.
void save(const QStringList &identities);
void noteOpened(const QString &identity);
void noteClosed(const QString &identity);
}
