#pragma once
// The agent kind named in a stall notice. Only the three agent tools stall; a shell or an
// unknown provider has no kind. Raw values are the agent ids.

#include <QString>

#include <optional>

enum class StallAgent { claude, codex, grok };

QString stallAgentRawValue(StallAgent agent);
// From a session's provider id; none for "shell" or any other id.
std::optional<StallAgent> stallAgentFromRawValue(const QString &providerId);
