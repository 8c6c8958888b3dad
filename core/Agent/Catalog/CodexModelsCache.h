#pragma once
// Reads the models cache that the Codex tool keeps in "~/.codex/models_cache.json" into
// Codex's list of models, ordered by the cache's priorities. Reads only; never writes.

#include "Agent/Catalog/AgentModelList.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace CodexModelsCache {
// "<home>/.codex/models_cache.json"
QString defaultPath();
// Empty when the bytes hold no usable model list.
std::optional<AgentModelList> parse(const QByteArray &bytes);
// Reads and parses the file; empty when it cannot be read or holds nothing usable.
std::optional<AgentModelList> read(const QString &path = defaultPath());
}
