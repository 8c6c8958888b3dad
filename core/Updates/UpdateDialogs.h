#pragma once
// The updater's own answers to a check the owner asked for, through the dialog presenter.

#include <QString>

namespace UpdateDialogs {
void showUnavailable(const QString &reason);
void showUpToDate(const QString &runningVersion);
void showFailed(const QString &description);
// True for "Install and Relaunch", false for "Install Later".
bool askToInstall(const QString &version, const QString &runningVersion);
}
