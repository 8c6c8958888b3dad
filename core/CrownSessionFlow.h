#pragma once
// Choosing which past crown conversation a new crown continues, and the two alerts that
// tell the owner a chosen conversation cannot be continued. This build keeps no crown
// history yet: the choice is always a new conversation.

#include <QString>

#include <functional>
#include <optional>

class AgentProvider;

struct CrownSessionEntry
{
    QString sessionID;
    QString transcriptPath;
};

// resume(entry) when `entry` is set, else new.
struct CrownSessionPickerChoice
{
    std::optional<CrownSessionEntry> resume;
};

namespace CrownSessionFlow {
// Returns at once; the completion runs later on the main thread with the choice, or
// with none when the owner dismissed the picker.
void presentHistoryIfAny(const AgentProvider &agent, const QString &historyDir,
                         std::function<void(std::optional<CrownSessionPickerChoice>)> completion);
void presentConversationRunningAlert(const AgentProvider &agent);
void presentResumeFailedAlert(const AgentProvider &agent);
}
