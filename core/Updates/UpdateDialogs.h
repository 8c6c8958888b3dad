#pragma once
// The updater's own answers to a check the owner asked for, through the dialog presenter.

#include "Platform/DialogPresenter.h"

#include <QString>

namespace UpdateDialogs {
void showUnavailable(const QString &reason);
void showUpToDate(const QString &runningVersion);
void showFailed(const QString &description);
// True for "Install and Relaunch", false for "Install Later".
bool askToInstall(const QString &version, const QString &runningVersion);
// A rollback to `version` that could not start, with the command that does it by hand:
// whoever asked for it is told, whichever way they asked.
DialogPresenter::Alert rollbackNotStarted(const QString &scriptPath, const QString &version);
}
