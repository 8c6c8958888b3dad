#pragma once
// What is known right now about each registered agent for choosing a worker's agent:
// installed (the installed-agents cache; not probed yet counts as installed), logged in
// (the provider's own check) and its account's latest limits. Nothing here waits on the
// network.

#include "Orchestration/SpawnAgentChoice.h"

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

class AgentProvider;

namespace AgentAvailabilityProbe {
using Providers = QList<std::shared_ptr<const AgentProvider>>;
using InstalledCheck = std::function<bool(const AgentProvider &)>;

// One entry per provider of the registry, keyed by id. Main thread.
QMap<QString, SpawnAgentChoice::Availability> all();
// The same over the given providers and installed check.
QMap<QString, SpawnAgentChoice::Availability> all(const Providers &providers, const InstalledCheck &installed);
}
