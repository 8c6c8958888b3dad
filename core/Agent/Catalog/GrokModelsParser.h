#pragma once
// Reads the human-oriented listing that "grok models" prints into Grok's list of models:
// escape sequences removed, bulleted lines anywhere, plain lines only under a heading
// that ends in "models:", and the default taken from "(default)" or "default model:".

#include "Agent/Catalog/AgentModelList.h"

#include <QString>

#include <optional>

namespace GrokModelsParser {
// Empty when the output names no model.
std::optional<AgentModelList> parse(const QString &output);
}
