/*
 * Supplies what a provider answers when it does not override a hook, and the helpers that
 * providers share. crownLaunchArgs is the one default with a flow of its own: it calls other
 * virtual hooks in a fixed order, so a provider changes the result by overriding those. The
 * accepted functions all pass through acceptedWord, which hands a word back unchanged or gives
 * nothing. Callers therefore test for an absent value instead of checking the word again.
 */
#include "Agent/Providers/AgentProvider.h"

#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Agent/Providers/AgentConversationID.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Providers/CrownSpec.h"
#include "Agent/Watchers/UsageWatching.h"
#include "Diagnostics/Diag.h"

#include <QFileInfo>

AgentProvider::~AgentProvider() = default;

std::optional<QString> AgentProvider::effortCommand(const QString &) const
{
    return std::nullopt;
}

AgentProvider::Environment AgentProvider::launchEnvironment(const QUuid &) const
{
    return {};
}

// In the plan that AgentSessionResume builds, an empty list looks the same as a fresh start.
QStringList AgentProvider::resumeArguments(const QString &) const
{
    return {};
}

// Absent, not an empty set: an empty set would claim that no conversation is running.
std::optional<QSet<QString>> AgentProvider::liveSessionIDs() const
{
    return std::nullopt;
}

std::optional<QString> AgentProvider::lastAssistantText(const QString &, const QString &) const
{
    return std::nullopt;
}

// An absent answer makes crownLaunchArgs give up, so a provider without an override gets no crown
// arguments from it.
std::optional<QStringList> AgentProvider::crownBridgeArgs(const CrownSpec &) const
{
    return std::nullopt;
}

QStringList AgentProvider::appendSystemPromptArgs(const QString &) const
{
    return {};
}

QStringList AgentProvider::crownToolApprovalArgs(const CrownSpec &) const
{
    return {};
}

QStringList AgentProvider::reasoningEffortArgs(const QString &) const
{
    return {};
}

QStringList AgentProvider::turnFinishArgs(const QString &, const QUuid &) const
{
    return {};
}

QStringList AgentProvider::liveStatusArgs(const QUuid &) const
{
    return {};
}

QStringList AgentProvider::autonomyArgs(bool) const
{
    return {};
}

QStringList AgentProvider::modelLaunchArgs(const QString &) const
{
    return {};
}

std::optional<QStringList> AgentProvider::crownLaunchArgs(const CrownSpec &spec) const
{
    std::optional<QStringList> args = crownBridgeArgs(spec);
    // Only an absent list stops here. An empty one is a valid answer, and the other three hooks
    // are still appended to it.
    if (!args)
        return std::nullopt;
    *args += appendSystemPromptArgs(spec.systemPrompt);
    *args += crownNoSubagentArgs();
    *args += crownToolApprovalArgs(spec);
    return args;
}

void AgentProvider::discardSessionScratch(const QUuid &) const {}

// Goes by the saved path alone and does not read what is there; the conversation id, working
// directory and log root matter only to overrides.
bool AgentProvider::hasResumableLog(const QString &, const std::optional<QString> &transcriptPath,
                                    const QString &, const QString &) const
{
    return transcriptPath && !transcriptPath->isEmpty() && QFileInfo::exists(*transcriptPath);
}

std::unique_ptr<UsageWatching> AgentProvider::makeUsageWatcher(
    const QString &, const QUuid &, const std::optional<QString> &,
    const std::optional<QString> &, std::function<void(const UsageSnapshot &)>) const
{
    return nullptr;
}

// With base "/b/" and a working directory "/home/u/link" that points to "/srv/app", the result is
// "/b/" + name("/srv/app"), then "/b/" + name("/home/u/link"). The two parts are joined as they
// are, so base must bring its own trailing slash.
QStringList AgentProvider::foldersNamedAfter(const QString &base, const QString &workingDirectory,
                                             const std::function<QString(const QString &)> &name)
{
    QStringList folders{base + name(workingDirectory)};
    // canonicalFilePath is empty for a folder that does not exist; only the name made from the
    // given path is returned then.
    const QString resolved = QFileInfo(workingDirectory).canonicalFilePath();
    if (!resolved.isEmpty() && resolved != workingDirectory)
        folders.prepend(base + name(resolved));
    return folders;
}

// bypassPermissions makes the tool act without asking, so it is tied to the sandbox: in an
// unconfined session nothing else would stand between the tool and the owner's files. acceptEdits
// still asks about other actions.
QStringList AgentProvider::permissionModeArgs(bool sandboxed)
{
    return {QStringLiteral("--permission-mode"),
            sandboxed ? QStringLiteral("bypassPermissions") : QStringLiteral("acceptEdits")};
}

namespace {
// The word itself may be a hostile option, command or path: its size is all the event
// keeps of it.
std::optional<QString> acceptedWord(const QString &word, bool acceptable, const QString &kind,
                                    const QString &use, const QString &agentID)
{
    // An empty word means that nothing was chosen, which is normal, so it gives nothing without
    // leaving an event.
    if (word.isEmpty())
        return std::nullopt;
    if (acceptable)
        return word;
    Diag::Details details = Diag::textStats(word);
    details.insert(QStringLiteral("agent"), agentID);
    details.insert(QStringLiteral("use"), use);
    Diag::log(DiagLevel::warning, kind, QStringLiteral("Agents"),
              QStringLiteral("a word of an unexpected form was kept from the agent"), details);
    return std::nullopt;
}
} // namespace

std::optional<QString> AgentProvider::acceptedModel(const QString &model) const
{
    // Model and effort rejections share one event kind; the "use" detail tells them apart.
    return acceptedWord(model, ModelIdentifierRules::isAcceptableModelID(model),
                        QStringLiteral("model_word_rejected"), QStringLiteral("model"), id());
}

std::optional<QString> AgentProvider::acceptedEffort(const QString &effort) const
{
    return acceptedWord(effort, ModelIdentifierRules::isAcceptableEffort(effort),
                        QStringLiteral("model_word_rejected"), QStringLiteral("effort"), id());
}

// launchPlan passes "restore" as `use`, the Claude provider "resume" or "new", so the event shows
// at which step the id was refused.
std::optional<QString> AgentProvider::acceptedConversationID(const QString &conversationID,
                                                             const QString &use) const
{
    return acceptedWord(conversationID, AgentConversationID::isAcceptable(conversationID),
                        QStringLiteral("conversation_id_rejected"), use, id());
}

AgentProvider::TierMap AgentProvider::lowMediumHighEfforts()
{
    return {{QStringLiteral("light"), QStringLiteral("low")},
            {QStringLiteral("standard"), QStringLiteral("medium")},
            {QStringLiteral("heavy"), QStringLiteral("high")}};
}
