/*
 * Words the update messages and runs them through the shared DialogPresenter. Most go through one
 * helper that fills in an alert and returns its result, which only the install question uses. The
 * rollback alert is built and handed back without being shown.
 */
#include "Updates/UpdateDialogs.h"

#include "Platform/DialogPresenter.h"
#include "ShellQuote.h"

namespace {
// The result is whatever runAlert returns; askToInstall takes 0 to mean the first entry in
// `buttons`, so the order of that list matters.
int show(DialogPresenter::Style style, const QString &message, const QString &text, const QStringList &buttons)
{
    DialogPresenter::Alert alert;
    alert.style = style;
    alert.message = message;
    alert.informativeText = text;
    alert.buttons = buttons;
    return DialogPresenter::shared().runAlert(alert);
}
}

void UpdateDialogs::showUnavailable(const QString &reason)
{
    show(DialogPresenter::Style::informational, QStringLiteral("Updates are not available"), reason,
         {QStringLiteral("OK")});
}

void UpdateDialogs::showUpToDate(const QString &runningVersion)
{
    show(DialogPresenter::Style::informational, QStringLiteral("You're up to date!"),
         QStringLiteral("Quorvane ") + runningVersion + QStringLiteral(" is the newest version available."),
         {QStringLiteral("OK")});
}

void UpdateDialogs::showFailed(const QString &description)
{
    show(DialogPresenter::Style::warning, QStringLiteral("Update Error!"), description, {QStringLiteral("OK")});
}

// True only for "Install and Relaunch", which must stay first in the list; any other result counts
// as installing later.
bool UpdateDialogs::askToInstall(const QString &version, const QString &runningVersion)
{
    return show(DialogPresenter::Style::informational,
                QStringLiteral("Quorvane ") + version + QStringLiteral(" is ready to install"),
                QStringLiteral("You have Quorvane ") + runningVersion +
                    QStringLiteral(". The new version has been downloaded and checked; installing it restarts Quorvane."),
                {QStringLiteral("Install and Relaunch"), QStringLiteral("Install Later")}) == 0;
}

DialogPresenter::Alert UpdateDialogs::rollbackNotStarted(const QString &scriptPath, const QString &version)
{
    DialogPresenter::Alert alert;
    alert.style = DialogPresenter::Style::warning;
    alert.message = QStringLiteral("Could not start the rollback");
    // The path and the version both pass through ShellQuote::readable, because the user is asked
    // to enter this line in a terminal.
    alert.informativeText = QStringLiteral("Run it yourself in a terminal:\n") + ShellQuote::readable(scriptPath) +
                            QStringLiteral(" --to ") + ShellQuote::readable(version);
    alert.buttons = {QStringLiteral("OK")};
    return alert;
}
