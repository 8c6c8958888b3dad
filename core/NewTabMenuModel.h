#pragma once
// The entries of the new-tab menu under the pane's "+" button, from the installed agents:
// which exist, in which order, with which titles and key equivalents. No view code; the
// pane draws the entries and gives them their actions.

#include "Platform/KeyMapper.h"

#include <QList>
#include <QString>

#include <memory>

class AgentProvider;

struct NewTabMenuEntry
{
    enum class Kind { orchestrator, agentSession, terminal, duty, separator };

    Kind kind = Kind::terminal;
    QString agentID; // for orchestrator and agentSession only
    QString title;
    QString keyEquivalent; // one character, or empty
    KeyMapper::Modifiers modifiers;

    bool operator==(const NewTabMenuEntry &other) const = default;
};

namespace NewTabMenuModel {
QList<NewTabMenuEntry> entries(const QList<std::shared_ptr<const AgentProvider>> &agents);
}
