#pragma once
// Choosing which past crown conversation a new crown continues, and the two alerts that
// tell the owner a chosen conversation cannot be continued.

#include "CrownSessionHistory.h"

#include <QString>

#include <functional>
#include <optional>

class AgentProvider;

// resume(entry) when `entry` is set, else new.
struct CrownSessionPickerChoice
{
    std::optional<CrownSessionEntry> resume;
};

namespace CrownSessionFlow {
using Completion = std::function<void(std::optional<CrownSessionPickerChoice>)>;
// Shows the past conversations and calls the completion once with the owner's choice.
using Picker = std::function<void(const QList<CrownSessionEntry> &entries, Completion completion)>;

// Returns at once. The history is built on the global thread pool; back on the main
// thread the completion gets a new conversation when there is nothing to offer (or no
// picker to offer it in), otherwise the picker takes over the completion.
void presentHistoryIfAny(const AgentProvider &agent, const QString &historyDir, Completion completion,
                         Picker picker = {});
void presentConversationRunningAlert(const AgentProvider &agent);
void presentResumeFailedAlert(const AgentProvider &agent);
}
