#pragma once
// Helper servers that an agent starts in a session of their own yet owns: they serve that
// agent and must end with its tab, unlike a daemon or tmux server the owner started.

#include <QByteArray>
#include <QList>

namespace AgentDaemons {
// Whether a detached process, by its command-line words, is such a helper (Codex's
// "app-server").
bool endsWithItsTab(const QList<QByteArray> &argv);
}
