// The application menu's own actions: a new session of one agent, the executable
// override of one agent, installing a held update, rolling back, and About.

#include "QRVNAppDelegate.h"

#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Platform/DialogPresenter.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "ShellQuote.h"
#include "Updates/QRVNRollbackStore.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/QRVNUpdater.h"
#include "Updates/RollbackPlanner.h"
#include "Updates/UpdateDialogs.h"
#include "Updates/UpdateIdleGate.h"

#include <QLocale>
#include <QRegularExpression>

namespace {
// Gives an id only when the variant holds exactly a QString. toString() alone would turn the
// number 7 into "7" and pass it on as an agent id; here it yields none and the callers return. An
// empty string still counts as an id.
std::optional<QString> stringID(const QVariant &agentID)
{
    if (agentID.typeId() != QMetaType::QString)
        return std::nullopt;
    return agentID.toString();
}

// A word of a command the owner copies into a shell; a version comes from a file.
QString shellWord(const QString &text)
{
    return ShellQuote::readable(text);
}

// Only the script path goes through shellWord; the arguments are appended as they are, so a caller
// must quote any word in them that needs it. The one use here passes a placeholder the owner
// replaces by hand.
QString rollbackCommand(const QString &arguments)
{
    return shellWord(QRVNRollbackStore::shared().directory() + QStringLiteral("/quorvane-rollback.sh")) +
           QLatin1Char(' ') + arguments;
}
}

void QRVNAppDelegate::menuNewAgentSession(const QVariant &agentID)
{
    const std::optional<QString> id = stringID(agentID);
    if (!id)
        return;
    // A session needs a window to open in, so with no key window the menu item does nothing.
    QRVNWindowController *controller = QRVNWindowController::keyController();
    if (!controller)
        return;
    // The pane decides where the tab goes (host, remote dialog, local), as every other
    // new-session action does. The registry never gives the shell, so the host role is "plain".
    controller->terminalPane()->newSessionForAgent(AgentRegistry::provider(*id)->id());
}

void QRVNAppDelegate::menuConfigureAgentBinary(const QVariant &agentID)
{
    const std::optional<QString> id = stringID(agentID);
    if (!id)
        return;
    // The override is stored under the provider's own id, and detection uses its binary name; the
    // menu's id serves only to look the provider up.
    const AgentRegistry::ProviderRef provider = AgentRegistry::provider(*id);
    configureAgentBinary(provider->id(), provider->binaryName(), provider->displayName());
}

// Gathers the detected path and the saved override, shows both in one dialog, then stores, clears
// or keeps the override. The override is keyed by agent id, while detection and its cache are
// keyed by binary name.
void QRVNAppDelegate::configureAgentBinary(const QString &agentID, const QString &binaryName, const QString &title)
{
    const std::optional<QString> detected = AgentBinaryResolver::resolveViaInteractiveShell(binaryName);
    const std::optional<QString> current = AgentBinaryOverride::path(agentID);

    DialogPresenter::Alert alert;
    alert.style = DialogPresenter::Style::informational;
    alert.message = title + QStringLiteral(" binary");
    alert.informativeText = QStringLiteral("Auto-detected (what your terminal's `") + binaryName +
                            QStringLiteral("` resolves to):\n") + detected.value_or(QStringLiteral("— not found —")) +
                            QStringLiteral("\n\n") +
                            QStringLiteral("Leave the field empty to use auto-detection, or enter an explicit path ") +
                            QStringLiteral("to always launch a specific ") + binaryName + QStringLiteral(".");
    // The field starts with the saved override, or empty when there is none. The second value is
    // the detected path, or a made-up one such as /path/to/tool for a binary named tool.
    alert.field = DialogPresenter::Alert::TextField{current.value_or(QString()),
                                                    detected.value_or(QStringLiteral("/path/to/") + binaryName)};
    // The answer is compared by position in this list: 0 saves, 1 resets, and anything else leaves
    // the override untouched. Reordering the titles means changing the tests below.
    alert.buttons = {QStringLiteral("Save"), QStringLiteral("Reset to Auto"), QStringLiteral("Cancel")};
    const DialogPresenter::FieldAnswer answer = DialogPresenter::shared().runFieldAlert(alert);

    if (answer.button == 0) {
        // Blanks around the path are dropped, so "  /opt/tool " is stored as "/opt/tool". A field
        // of blanks only becomes empty and clears the override, just as Reset to Auto does.
        const QString trimmed = answer.text.trimmed();
        AgentBinaryOverride::set(trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed), agentID);
    } else if (answer.button == 1) {
        AgentBinaryOverride::set(std::nullopt, agentID);
    }
    // Whatever the answer: the owner may have just changed their shell set-up.
    AgentBinaryResolver::invalidateCache(binaryName);
}

void QRVNAppDelegate::installUpdateNow()
{
    QRVNUpdateCoordinator &coordinator = QRVNUpdateCoordinator::shared();
    // Without an install handler there is nothing to carry out the install, so no question is
    // asked either.
    if (!coordinator.installHandler())
        return;
    // The gate is asked about this very moment. When it allows the install, the update goes ahead
    // with no dialog; otherwise its reason for holding is put to the owner.
    const UpdateGateDecision decision = UpdateIdleGate::decide(coordinator.currentGateInput(QDateTime::currentDateTime()));
    if (decision.isInstall()) {
        coordinator.installPendingUpdateNow();
        return;
    }
    // A decision other than install is expected to carry a hold, which is dereferenced here
    // unchecked.
    QString reason = decision.hold->summary();
    // The summary becomes the start of a sentence: "a turn is running" reads "A turn is running.
    // Restarting ends that turn where it stands." The test is needed because an empty string has
    // no first character.
    if (!reason.isEmpty())
        reason[0] = reason.at(0).toUpper();
    DialogPresenter::Alert alert;
    alert.style = DialogPresenter::Style::warning;
    alert.message = QStringLiteral("Restart now?");
    alert.informativeText = reason + QStringLiteral(". ") + QStringLiteral("Restarting ends that turn where it stands.");
    alert.buttons = {QStringLiteral("Cancel"), QStringLiteral("Restart Now")};
    alert.cancelButton = 0;
    // Restart Now is button 1 and installs despite the hold; any other answer leaves the update
    // waiting.
    if (DialogPresenter::shared().runAlert(alert) == 1)
        QRVNUpdateCoordinator::shared().installPendingUpdateNow();
}

// With US English settings, 14:07 on 5 March 2025 prints as "Mar 5, 2025, 2:07 PM". The pattern is
// built on the first call and kept for the life of the process, with the month first in every
// language.
QString QRVNAppDelegate::rollbackDate(const QDateTime &savedAt)
{
    // A medium date and a short time, in the owner's language.
    static const QString pattern = QStringLiteral("MMM d, yyyy, ") + QLocale().timeFormat(QLocale::ShortFormat);
    // Converted to local time first, so a save near midnight UTC may show the neighbouring day.
    return QLocale().toString(savedAt.toLocalTime(), pattern);
}

// Picks a saved build by weighing the snapshots against the running version and the quarantined
// ones, asks for confirmation, quarantines the running build and starts the rollback script.
// Nothing is changed before the owner confirms.
void QRVNAppDelegate::rollBack()
{
    QRVNRollbackStore &store = QRVNRollbackStore::shared();
    const QString running = QRVNUpdater::currentVersion();
    const std::optional<RollbackSnapshot> target = RollbackPlanner::chooseTarget(
        store.availableSnapshots(), running, QRVNUpdateCoordinator::loadQuarantine());

    DialogPresenter::Alert alert;
    alert.style = DialogPresenter::Style::warning;
    // This branch must return, since everything below dereferences the target. It only informs,
    // offering a command to copy.
    if (!target) {
        alert.message = QStringLiteral("No saved build to roll back to");
        alert.informativeText =
            QStringLiteral("Quorvane keeps a copy of the build each update replaces, and there is none yet.\n\n"
                           "You can still install a published version by hand:\n") +
            rollbackCommand(QStringLiteral("--download <version>"));
        alert.buttons = {QStringLiteral("OK")};
        DialogPresenter::shared().runAlert(alert);
        return;
    }

    alert.message = QStringLiteral("Roll back to Quorvane ") + target->version + QStringLiteral("?");
    alert.informativeText = QStringLiteral("Quorvane ") + running + QStringLiteral(" will be replaced by the copy saved on ") +
                            rollbackDate(target->savedAt) + QStringLiteral(", and ") + running + QStringLiteral(" ") +
                            QStringLiteral("will not be offered again until a newer version ships.\n\n") +
                            QStringLiteral("Your projects, worktrees and their files stay as they are. ") +
                            QStringLiteral("Quorvane will quit, swap itself in a terminal window, and start again.");
    alert.buttons = {QStringLiteral("Cancel"), QStringLiteral("Roll Back")};
    alert.cancelButton = 0;
    if (DialogPresenter::shared().runAlert(alert) != 1)
        return;

    // Comes before the launch because a successful launch returns at once, and the confirmation
    // has promised that the running version will not be offered again.
    QRVNUpdateCoordinator::quarantineRunningBuild();
    if (QRVNRollbackStore::shared().launchRollback(*target, false))
        return;
    // Reached only when the launch reports failure. The dialog is given the script's path and the
    // chosen version.
    DialogPresenter::shared().runAlert(
        UpdateDialogs::rollbackNotStarted(QRVNRollbackStore::shared().scriptPath(), target->version));
}

void QRVNAppDelegate::showAbout()
{
    DialogPresenter::Alert alert;
    alert.style = DialogPresenter::Style::informational;
    alert.message = QStringLiteral("Quorvane");
    alert.informativeText = QStringLiteral("Version ") + QRVNUpdater::currentVersion() + QStringLiteral("\n\n") +
                            QStringLiteral("A multi-session terminal for Claude Code and Codex.\n\n") +
                            QStringLiteral("Manage parallel agent sessions with worktree isolation, live status "
                                           "tracking, and a built-in toolkit.");
    alert.buttons = {QStringLiteral("OK")};
    DialogPresenter::shared().runAlert(alert);
}
