/*
 * Answers what the application asks of an agent through the AgentProvider interface. Fixed
 * answers, such as names, selectable values and capability flags, are returned inline from
 * constants or members set at construction; answers that depend on a session, a folder or a
 * crown's spec are only declared here. Launch arguments come back in separate string lists, one
 * per concern, for the caller to join. The session id ties together the environment, monitor,
 * usage watcher and scratch files of one session, so the same id must be passed throughout.
 */
#pragma once
// The provider of Claude Code: the default agent, and the only one whose crowned
// sessions can be read as a chat and recapped.

#include "Agent/Providers/AgentProvider.h"

class ClaudeProvider final : public AgentProvider
{
public:
    QString id() const override { return m_id; }
    QString displayName() const override { return m_displayName; }
    QString shortName() const override { return m_shortName; }
    QColor accentColor() const override;
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::asterisk; }
    QStringList selectableModels() const override { return m_selectableModels; }
    QStringList selectableEfforts() const override { return m_selectableEfforts; }
    // An empty optional is a different answer from an empty command, so test it before using the
    // text.
    std::optional<QString> effortCommand(const QString &effort) const override;
    QString binaryName() const override { return m_binaryName; }
    QString resolveLaunchCommand(const QString &augmentedPath) const override;
    Environment launchEnvironment(const QUuid &sessionID) const override;
    Environment sandboxEnvironment() const override;
    QStringList resumeArguments(const QString &conversationID) const override;
    QStringList newConversationArguments(const QString &conversationID) const override;
    QStringList promptSeparatorArgs() const override { return m_promptSeparatorArgs; }
    // An empty optional and an empty set are distinct answers; treating the first as the second
    // would turn a missing answer into a claim that no session is live.
    std::optional<QSet<QString>> liveSessionIDs() const override;
    QStringList attachArguments() const override;
    QStringList sandboxWritableHomeSubpaths() const override;
    QStringList sandboxWritableHomeFiles() const override;
    QStringList sandboxCredentialFiles() const override;
    QStringList sandboxTranscriptFolders(const QString &home, const QString &workingDirectory) const override;
    // CodexProvider overrides neither this nor the next three answers, so the base class decides
    // them there.
    bool submitsTextAndEnterInOneWrite() const override { return true; }
    bool verifiesSubmitByEcho() const override { return true; }
    bool canBuildSessionRecap() const override { return true; }
    bool canBuildChatFeed() const override { return true; }
    std::optional<QString> lastAssistantText(const QString &workingDirectory,
                                             const QString &logRoot) const override;
    bool canBeCrowned() const override { return true; }
    // The session id in the spec names the scratch files, so discardSessionScratch must later get
    // that same id to find them.
    std::optional<QStringList> crownBridgeArgs(const CrownSpec &spec) const override;
    QStringList appendSystemPromptArgs(const QString &prompt) const override;
    QStringList crownNoSubagentArgs() const override;
    QStringList crownToolApprovalArgs(const CrownSpec &spec) const override;
    QStringList turnFinishArgs(const QString &turnEventFile, const QUuid &sessionID) const override;
    QStringList liveStatusArgs(const QUuid &sessionID) const override;
    QStringList autonomyArgs(bool sandboxed) const override;
    QStringList modelLaunchArgs(const QString &model) const override;
    TierMap tierModels() const override;
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &sessionID) const override;
    // The caller owns the returned watcher and must keep it for as long as it wants updates. The
    // callback is taken by value, so it can be moved into the watcher.
    std::unique_ptr<UsageWatching> makeUsageWatcher(const QString &workingDirectory, const QUuid &sessionID,
                                                    const std::optional<QString> &knownAgentSessionID,
                                                    const std::optional<QString> &knownTranscriptPath,
                                                    std::function<void(const UsageSnapshot &)> onUpdate) const override;
    // Deletes the status document and the crown's MCP configuration (it holds the
    // control socket's token).
    void discardSessionScratch(const QUuid &sessionID) const override;
    // Signed in when the account has limits or Claude Code's credentials file is
    // non-empty; the file's contents are never read.
    bool isLoggedIn() const override;
    QString installCommand() const override;
    QString sessionLogRoot() const override;
    bool hasResumableLog(const QString &conversationID,
                         const std::optional<QString> &transcriptPath,
                         const QString &workingDirectory, const QString &logRoot) const override;
    void refreshLimits() const override;
    AgentLimitsService *limitsService() const override;

private:
    // Nothing in this class declaration changes these members after construction. Getters return
    // implicitly shared Qt copies, so a call does not duplicate the text.
    QString m_id = QStringLiteral("claude");
    QString m_displayName = QStringLiteral("Claude Code");
    QString m_shortName = QStringLiteral("Claude");
    QString m_binaryName = QStringLiteral("claude");
    QStringList m_selectableModels{QStringLiteral("fable"), QStringLiteral("opus"),
                                   QStringLiteral("sonnet"), QStringLiteral("haiku")};
    QStringList m_selectableEfforts{QStringLiteral("low"), QStringLiteral("medium"),
                                    QStringLiteral("high"), QStringLiteral("xhigh"),
                                    QStringLiteral("max")};
    // By the usual command-line convention this ends the options, so a prompt such as "-v is
    // broken" is read as text and not as a flag.
    QStringList m_promptSeparatorArgs{QStringLiteral("--")};
};
