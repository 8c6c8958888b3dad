#pragma once
// One agent tool (or the plain shell) as the rest of the system sees it: its names,
// colour and mark, and the arguments, environment, files and helper objects that a
// session needs to launch, resume, crown and watch it. Providers hold no mutable state
// and may be used from any thread; a value that cannot be produced comes back empty.

#include "Agent/Catalog/AgentMarkStyle.h"

#include <QColor>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class AgentLimitsService;
class AgentStateMonitor;
class UsageWatching;
struct CrownSpec;
struct UsageSnapshot;

class AgentProvider
{
public:
    using Environment = QMap<QString, QString>;
    using TierMap = QMap<QString, QString>; // "light", "standard", "heavy"

    virtual ~AgentProvider();

    virtual QString id() const = 0;
    virtual QString displayName() const = 0;
    virtual QString shortName() const { return displayName(); }
    virtual QColor accentColor() const = 0;
    virtual AgentMarkStyle markStyle() const = 0;
    virtual QStringList selectableModels() const { return {}; }
    virtual QStringList selectableEfforts() const { return {}; }
    // The text typed into a running agent to change its effort.
    virtual std::optional<QString> effortCommand(const QString &effort) const;
    virtual QString binaryName() const = 0;
    // The executable that starts the tool, found on the session's augmented PATH.
    virtual QString resolveLaunchCommand(const QString &augmentedPath) const = 0;
    virtual Environment launchEnvironment(const QUuid &sessionID) const;
    // Set inside the worker sandbox only (bwrap's --setenv), never in an unconfined launch.
    virtual Environment sandboxEnvironment() const { return {}; }
    // conversationID is the tool's own conversation id, not the tab's UUID.
    virtual QStringList resumeArguments(const QString &conversationID) const;
    // The arguments that start a new conversation under an id the caller chose, so that
    // the session knows its own transcript from the start; empty for a tool that picks
    // its ids itself.
    virtual QStringList newConversationArguments(const QString &conversationID) const { return {}; }
    virtual QStringList promptSeparatorArgs() const { return {}; }
    // Conversation ids open in some running process now; absent when unknowable.
    virtual std::optional<QSet<QString>> liveSessionIDs() const;
    virtual QStringList attachArguments() const { return {}; }
    // The tool's own folders and files in the home (home-relative): read-only to a worker
    // where its home cannot be a copy-on-write view.
    virtual QStringList sandboxWritableHomeSubpaths() const { return {}; }
    virtual QStringList sandboxWritableHomeFiles() const { return {}; }
    // Home-relative login files a sandboxed worker writes through to the owner's copy, so
    // that a login the worker refreshes is not lost.
    virtual QStringList sandboxCredentialFiles() const { return {}; }
    // The folders a worker of this tool in workingDirectory writes its transcript into
    // (absolute, under home): made before it starts and written through, as `result`
    // reads them outside the sandbox.
    virtual QStringList sandboxTranscriptFolders(const QString &home, const QString &workingDirectory) const
    {
        Q_UNUSED(home)
        Q_UNUSED(workingDirectory)
        return {};
    }
    virtual QStringList startupFailureMarkers() const { return {}; }
    virtual bool submitsTextAndEnterInOneWrite() const { return false; }
    virtual bool verifiesSubmitByEcho() const { return false; }
    // The character that opens the tool's own input line at the bottom of its screen ("›"),
    // when it draws one; texts with Enter are then typed with their echo verified on that
    // line, so an Enter that arrives before the tool drew the text is noticed.
    virtual QString inputLineMarker() const { return {}; }
    virtual bool canBuildSessionRecap() const { return false; }
    virtual bool canBuildChatFeed() const { return false; }
    virtual std::optional<QString> lastAssistantText(const QString &workingDirectory,
                                                     const QString &logRoot) const;
    virtual bool canBeCrowned() const { return false; }

    // The four crown hooks that crownLaunchArgs composes.
    virtual std::optional<QStringList> crownBridgeArgs(const CrownSpec &spec) const;
    virtual QStringList appendSystemPromptArgs(const QString &prompt) const;
    virtual QStringList crownNoSubagentArgs() const { return {}; }
    virtual QStringList crownToolApprovalArgs(const CrownSpec &spec) const;

    virtual QStringList reasoningEffortArgs(const QString &effort) const;
    // Arguments that make the tool touch turnEventFile after every turn (workers).
    virtual QStringList turnFinishArgs(const QString &turnEventFile, const QUuid &sessionID) const;
    virtual QStringList liveStatusArgs(const QUuid &sessionID) const;
    virtual QStringList autonomyArgs(bool sandboxed) const;
    virtual QStringList modelLaunchArgs(const QString &model) const;
    virtual TierMap tierModels() const { return {}; }
    virtual TierMap tierEfforts() const { return {}; }
    // Bridge arguments, then system prompt, sub-agent switch and tool approval; absent
    // (and nothing else asked) when the bridge arguments are.
    virtual std::optional<QStringList> crownLaunchArgs(const CrownSpec &spec) const;

    // Null only where this build has no monitor for the tool.
    virtual std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &sessionID) const = 0;
    virtual void discardSessionScratch(const QUuid &sessionID) const;
    virtual bool isLoggedIn() const { return false; }
    // The shared limits service of the tool's account; null when it has none.
    virtual AgentLimitsService *limitsService() const { return nullptr; }
    virtual QString installCommand() const { return {}; }
    virtual QString sessionLogRoot() const { return {}; }
    // Default: true exactly when a transcript path is given and a file exists there.
    virtual bool hasResumableLog(const QString &conversationID,
                                 const std::optional<QString> &transcriptPath,
                                 const QString &workingDirectory, const QString &logRoot) const;
    virtual std::unique_ptr<UsageWatching> makeUsageWatcher(
        const QString &workingDirectory, const QUuid &sessionID,
        const std::optional<QString> &knownAgentSessionID,
        const std::optional<QString> &knownTranscriptPath,
        std::function<void(const UsageSnapshot &)> onUpdate) const;
    virtual void refreshLimits() const {}

protected:
    // "--permission-mode" and how far the tool may go unasked; Claude Code and Grok share it.
    static QStringList permissionModeArgs(bool sandboxed);
    // base + name(folder) for the working directory as resolved and as given (once when
    // they are the same): tools name their folders after the directory the kernel
    // reports, and a tool that keeps $PWD after the one it was given.
    static QStringList foldersNamedAfter(const QString &base, const QString &workingDirectory,
                                         const std::function<QString(const QString &)> &name);
    // Model and effort words reach argv or are typed into the tool: whatever their source,
    // they pass the catalog's rules here. Others (and empty words) give nothing; a
    // rejected word is recorded as "model_word_rejected".
    std::optional<QString> acceptedModel(const QString &model) const;
    std::optional<QString> acceptedEffort(const QString &effort) const;

public:
    // The tool's own conversation id (AgentConversationID's form) from a saved tab or a
    // transcript; another is recorded as "conversation_id_rejected" (with `use`, where it
    // was headed) and gives nothing.
    std::optional<QString> acceptedConversationID(const QString &id, const QString &use) const;

protected:
    // light, standard, heavy -> low, medium, high; Codex and Grok share it.
    static TierMap lowMediumHighEfforts();

    AgentProvider() = default;
    AgentProvider(const AgentProvider &) = default;
    AgentProvider &operator=(const AgentProvider &) = default;
};
