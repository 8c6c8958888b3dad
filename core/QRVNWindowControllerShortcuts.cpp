// The window's keyboard bindings: filled once per process, each acting on whichever
// project window is key when the key arrives.

#include "QRVNWindowController.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "PaneTabs.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "QRVNTerminalPane.h"
#include "ShortcutManager.h"

namespace {
// Runs an action on the key window's controller; nothing when no project window is open.
std::function<void()> onKey(std::function<void(QRVNWindowController &)> action)
{
    // keyController() is asked at each press, so no window is captured and a closed one cannot be
    // reached through a binding.
    return [action = std::move(action)] {
        if (QRVNWindowController *controller = QRVNWindowController::keyController())
            action(*controller);
    };
}
}

// Assigns the shortcut handlers, then installs them. The handlers hold no window, which is why the
// first window's call also serves the windows opened later, whose own calls return at once.
void QRVNWindowController::setupShortcuts()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;

    ShortcutManager &shortcuts = ShortcutManager::shared();
    shortcuts.onNewSession = onKey([](QRVNWindowController &c) {
        // While the quick workspace holds focus, the new and close keys act on its tabs instead of
        // the terminal pane's; onCloseSession makes the same check.
        if (c.quickWorkspaceHoldsFocus()) {
            c.quickWorkspace()->addTab();
            c.quickWorkspace()->focusActiveTerminal();
            return;
        }
        // The first installed agent, as the "+" menu and the File menu put Ctrl+Shift+T on
        // it; with none installed, the default agent.
        const InstalledAgentsCache::Agents installed = InstalledAgentsCache::shared().filter(AgentRegistry::all());
        // Here installed is the local list, which hides the static flag of the same name; first()
        // is reached only when the list is not empty.
        c.terminalPane()->newSessionForAgent(installed.isEmpty() ? std::nullopt : std::optional(installed.first()->id()));
    });
    shortcuts.onCloseSession = onKey([](QRVNWindowController &c) {
        if (c.quickWorkspaceHoldsFocus())
            c.quickWorkspace()->closeActiveTab();
        else
            c.terminalPane()->closeActiveTab();
    });
    // Takes a number, which onKey has no way to pass on, so the key window is looked up directly
    // here.
    shortcuts.onSwitchSession = [](int ordinal) {
        if (QRVNWindowController *controller = keyController())
            PaneTabs::switchTo(*controller->terminalPane(), ordinal);
    };
    shortcuts.onNextTab = onKey([](QRVNWindowController &c) { PaneTabs::switchBy(*c.terminalPane(), 1); });
    shortcuts.onPreviousTab = onKey([](QRVNWindowController &c) { PaneTabs::switchBy(*c.terminalPane(), -1); });
    shortcuts.onToggleDashboard = onKey([](QRVNWindowController &c) { c.toggleDashboard(); });
    shortcuts.onNewSessionWithWorktree = onKey([](QRVNWindowController &c) { c.promptNewWorktreeSession(); });
    shortcuts.onToggleSidebar = onKey([](QRVNWindowController &c) { c.toggleSidebar(); });
    shortcuts.onToggleQuickWorkspace = onKey([](QRVNWindowController &c) { c.toggleQuickWorkspace(); });
    shortcuts.onNewOrchestratorSession =
        onKey([](QRVNWindowController &c) { c.terminalPane()->newOrchestratorSession(std::nullopt); });
    shortcuts.onNewSecondAgentSession = onKey([](QRVNWindowController &c) {
        const InstalledAgentsCache::Agents installed = InstalledAgentsCache::shared().filter(AgentRegistry::all());
        // With one agent or none there is no second entry, and at(1) would be out of range, so the
        // key does nothing.
        if (installed.size() < 2)
            return;
        c.terminalPane()->newSessionForAgent(installed.at(1)->id());
    });
    shortcuts.onCommandPalette = onKey([](QRVNWindowController &c) { c.showCommandPalette(); });
    shortcuts.onZoomIn = onKey([](QRVNWindowController &c) { c.zoomActiveContent(1); });
    shortcuts.onZoomOut = onKey([](QRVNWindowController &c) { c.zoomActiveContent(-1); });
    shortcuts.onZoomReset = onKey([](QRVNWindowController &c) { c.resetActiveContentZoom(); });
    // Comes last, so that install() runs with the handlers above already assigned.
    shortcuts.install();
}
