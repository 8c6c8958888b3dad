#pragma once
// Closing a test's project window: its tabs' processes end first, without the exit
// handling a crashed agent would get, then the window closes as the owner closes it.

#include "Agent/Terminal/AgentTerminalView.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"

inline void closeWindowAndItsTabs(QRVNWindowController &controller)
{
    for (Session *s : controller.sessionManager()->sessions()) {
        if (AgentTerminalView *view = s->terminalView()) {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        }
    }
    controller.windowWillClose();
}
