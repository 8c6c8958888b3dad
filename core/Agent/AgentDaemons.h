#pragma once
// Helper servers that an agent starts in a session of their own yet owns: they serve that
// agent and must end with its tab, unlike a daemon or tmux server the owner started.

#include <QByteArray>
#include <QList>

namespace AgentDaemons {
// Whether a detached process, by its command-line words, is such a helper (Codex's
// "app-server").
bool endsWithItsTab(const QList<QByteArray> &argv);

// Ends such helpers of this account's home whose tab is gone from every process (a crash
// or a kill of the instance that ran it gave nobody the chance), and waits the 2 s grace
// before the last signal: call it off the main thread. A helper whose session still has a
// process elsewhere (host mode, another instance, a tmux-backed tab) is left alone.
// Returns how many helpers were ended.
int endOrphaned();
}
