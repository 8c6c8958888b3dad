/*
 * Adapts the Codex command line to the AgentProvider interface. Constant answers are inline, and
 * the rest build argument lists, name files under the user's home or create per-session watchers.
 * A model is passed with "-m" and a conversation with the "resume" subcommand, while crown setup,
 * prompt, effort and turn notification use configuration overrides. A crown needs crownBridgeArgs
 * to succeed before its other crown arguments are of use, and discardSessionScratch once the
 * session is over.
 */
#pragma once
// The provider of the Codex command-line tool: everything it adds to a launch is a "-c"
// configuration override.

#include "Agent/Providers/AgentProvider.h"

class CodexProvider final : public AgentProvider
{
public:
    QString id() const override { return m_id; }
    QString displayName() const override { return m_displayName; }
    QColor accentColor() const override;
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::knot; }
    // The escape is the single right-pointing angle quotation mark, written as a code point so the
    // source stays plain ASCII.
    QString inputLineMarker() const override { return QStringLiteral("\u203A"); }
    QStringList selectableModels() const override { return m_selectableModels; }
    QString binaryName() const override { return m_binaryName; }
    QString resolveLaunchCommand(const QString &augmentedPath) const override;
    QStringList resumeArguments(const QString &conversationID) const override;
    QStringList promptSeparatorArgs() const override { return m_promptSeparatorArgs; }
    QStringList sandboxWritableHomeSubpaths() const override;
    QStringList sandboxWritableHomeFiles() const override;
    QStringList sandboxCredentialFiles() const override;
    QStringList sandboxTranscriptFolders(const QString &home, const QString &workingDirectory) const override;
    // An empty logRoot means that no root was given, and the transcript reader is then called
    // without one.
    std::optional<QString> lastAssistantText(const QString &workingDirectory,
                                             const QString &logRoot) const override;
    bool canBeCrowned() const override { return true; }
    // Writes the bridge launcher script (it carries the control socket's token) and
    // declares it as the crown's MCP server.
    std::optional<QStringList> crownBridgeArgs(const CrownSpec &spec) const override;
    QStringList appendSystemPromptArgs(const QString &prompt) const override;
    QStringList crownNoSubagentArgs() const override;
    QStringList crownToolApprovalArgs(const CrownSpec &spec) const override;
    QStringList reasoningEffortArgs(const QString &effort) const override;
    // The definition ignores the session id; the event file alone tells sessions apart, so each
    // needs its own path.
    QStringList turnFinishArgs(const QString &turnEventFile, const QUuid &sessionID) const override;
    QStringList modelLaunchArgs(const QString &model) const override;
    TierMap tierEfforts() const override;
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &sessionID) const override;
    // The known transcript path is ignored here; a resumed conversation is identified by
    // knownAgentSessionID alone.
    std::unique_ptr<UsageWatching> makeUsageWatcher(const QString &workingDirectory, const QUuid &sessionID,
                                                    const std::optional<QString> &knownAgentSessionID,
                                                    const std::optional<QString> &knownTranscriptPath,
                                                    std::function<void(const UsageSnapshot &)> onUpdate) const override;
    // Deletes the bridge launcher, which holds the control socket's token.
    void discardSessionScratch(const QUuid &sessionID) const override;
    bool isLoggedIn() const override;
    QString installCommand() const override;
    QString sessionLogRoot() const override;
    // The working directory plays no part: an existing transcript path is checked first, then the
    // conversation id is looked up under logRoot.
    bool hasResumableLog(const QString &conversationID,
                         const std::optional<QString> &transcriptPath,
                         const QString &workingDirectory, const QString &logRoot) const override;
    void refreshLimits() const override;
    // Points to a shared service that the caller does not own; isLoggedIn and refreshLimits both
    // check it for null before use.
    AgentLimitsService *limitsService() const override;

    // The launcher script for a bridge command and environment.
    static QByteArray bridgeLauncherScript(const QString &bridgeCommand,
                                           const QMap<QString, QString> &bridgeEnv);

private:
    QString m_id = QStringLiteral("codex");
    QString m_displayName = QStringLiteral("Codex");
    QString m_binaryName = QStringLiteral("codex");
    QStringList m_selectableModels{QStringLiteral("gpt-5-codex"), QStringLiteral("gpt-5")};
    // Ends option parsing, so a prompt that begins with a dash is still taken as a prompt.
    QStringList m_promptSeparatorArgs{QStringLiteral("--")};
};
