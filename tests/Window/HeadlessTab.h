#pragma once
// A tab with a headless terminal and no process, registered with a manager: enough for
// what the pane and its strip show.

#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Session.h"
#include "SessionManager.h"

#include <functional>
#include <memory>

// prepare: sets what must hold before the pane first sees the tab.
inline Session *addHeadlessTab(SessionManager &manager, const QString &name, const QString &agent,
                               SessionRole role = SessionRole::plain, bool activate = true,
                               const std::function<void(Session &)> &prepare = {})
{
    auto *session = new Session(name, std::nullopt, AgentRegistry::provider(agent));
    session->setRole(role);
    if (prepare)
        prepare(*session);
    session->setTerminalView(std::make_unique<AgentTerminalView>());
    session->setManager(&manager);
    manager.registerSession(session, activate, false);
    return session;
}
