#pragma once
// Choosing which past crown conversation a new crown continues, and the two alerts that
// tell the owner a chosen conversation cannot be continued.

#include "CrownSessionHistory.h"

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class AgentProvider;
class CrownSessionPickerOverlay;
class SessionManager;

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
// The same in the window's own picker: the agent's running conversations are asked for
// alongside the build, and the conversations of the manager's crown tabs are marked open.
// Deletion is allowed. The continuation belongs to the picker: when it is gone (the window
// closed), the result is dropped and the completion destroyed uncalled.
void presentHistoryIfAny(const AgentProvider &agent, const QString &historyDir, SessionManager &sm,
                         CrownSessionPickerOverlay &picker, Completion completion);
// The conversation ids of the manager's crown tabs, hidden ones included.
QSet<QString> openCrownConversations(const SessionManager &sm);
void presentConversationRunningAlert(const AgentProvider &agent);
void presentResumeFailedAlert(const AgentProvider &agent);
}
