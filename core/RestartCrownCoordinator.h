#pragma once
// Restarts a project window's crown with a fresh conversation, shown in the window's
// restart panel. This build cannot restart a crown yet: it never can, and asking logs
// that once.

class QRVNRestartCrownPanel;
class QRVNWindowController;

class RestartCrownCoordinator
{
public:
    // Both are the window's; the coordinator lives no longer than its controller.
    RestartCrownCoordinator(QRVNWindowController *controller, QRVNRestartCrownPanel *panel);
    virtual ~RestartCrownCoordinator();

    virtual bool canRestart() const { return false; }
    virtual void begin();
    // Cancels a restart still running when the window closes.
    virtual void resolvePendingOnWindowClose() {}

protected:
    QRVNWindowController *m_controller;
    QRVNRestartCrownPanel *m_panel;
};
