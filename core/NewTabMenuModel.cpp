/*
 * Builds the new-tab menu in a fixed order: the terminal, one orchestrator entry for each agent
 * that can be crowned, the duty session, a separator, then one plain session for each agent. An
 * agent that can be crowned therefore appears twice, under different kinds. With no agents the
 * list is terminal, duty and separator.
 */
#include "NewTabMenuModel.h"

#include "Agent/Providers/AgentProvider.h"

namespace NewTabMenuModel {
QList<NewTabMenuEntry> entries(const QList<std::shared_ptr<const AgentProvider>> &agents)
{
    using Kind = NewTabMenuEntry::Kind;
    using KeyMapper::Modifier;
    QList<NewTabMenuEntry> result;
    result.append({Kind::terminal, {}, QStringLiteral("New Terminal"), {}, {}});

    // Counted ahead of the loop below because the titles depend on the total: a lone crownable
    // agent needs no name in brackets, two or more do to be told apart.
    qsizetype crownable = 0;
    for (const auto &agent : agents)
        crownable += agent->canBeCrowned() ? 1 : 0;
    bool firstCrown = true;
    for (const auto &agent : agents) {
        if (!agent->canBeCrowned())
            continue;
        const QString title = crownable == 1
                                  ? QStringLiteral("New Orchestrator Session")
                                  : QStringLiteral("New Orchestrator Session (") + agent->displayName() + QLatin1Char(')');
        NewTabMenuEntry entry{Kind::orchestrator, agent->id(), title, {}, {}};
        // Only the first crownable agent gets Command+Shift+O, so the orchestrator entries do not
        // compete for one shortcut.
        if (firstCrown) {
            entry.keyEquivalent = QStringLiteral("o");
            entry.modifiers = Modifier::command | Modifier::shift;
            firstCrown = false;
        }
        result.append(entry);
    }

    result.append({Kind::duty, {}, QStringLiteral("New Duty Session"), {}, {}});
    result.append({Kind::separator, {}, {}, {}, {}});

    // Key equivalents follow the position in the given list, not the agent.
    for (qsizetype i = 0; i < agents.size(); ++i) {
        const auto &agent = agents.at(i);
        NewTabMenuEntry entry{Kind::agentSession, agent->id(),
                              QStringLiteral("New ") + agent->displayName() + QStringLiteral(" Session"), {}, {}};
        // The first agent gets Command+T, the second Command+Shift+T, and from the third on there
        // is no shortcut.
        if (i == 0) {
            entry.keyEquivalent = QStringLiteral("t");
            entry.modifiers = Modifier::command;
        } else if (i == 1) {
            entry.keyEquivalent = QStringLiteral("t");
            entry.modifiers = Modifier::command | Modifier::shift;
        }
        result.append(entry);
    }
    return result;
}
}
