#pragma once
// Combines what the manifest, the local sources and the provider's built-in list say
// about one agent's models into the one list the application shows. Pure: it reads only
// its argument.

#include "Agent/Catalog/AgentModelList.h"

#include <QList>

#include <optional>

namespace ModelCatalogMerge {
struct Input
{
    std::optional<AgentModelList> manifest;
    QList<AgentModelList> authoritative; // highest first
    QList<AgentModelList> additive;      // highest first
    AgentModelList fallback;
};

AgentModelList merge(const Input &input);
}
