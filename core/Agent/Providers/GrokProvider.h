#pragma once
// The provider of the Grok command-line tool, whose crown server and hooks live in TOML
// fragments of a private per-session Grok home rather than on the command line.

#include "Agent/Providers/AgentProvider.h"

class GrokProvider final : public AgentProvider
{
public:
    QString id() const override { return m_id; }
    QString displayName() const override { return m_displayName; }
    QString shortName() const override { return m_shortName; }
    QColor accentColor() const override;
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::bolt; }
    QStringList selectableModels() const override { return m_selectableModels; }
    QStringList selectableEfforts() const override { return m_selectableEfforts; }
    std::optional<QString> effortCommand(const QString &effort) const override;
    QString binaryName() const override { return m_binaryName; }
    QString resolveLaunchCommand(const QString &augmentedPath) const override;
    // GROK_HOME of the session's private home, built here from the fragments added
    // before; empty when the session has none.
    Environment launchEnvironment(const QUuid &sessionID) const override;
    QStringList resumeArguments(const QString &conversationID) const override;
    QStringList promptSeparatorArgs() const override { return m_promptSeparatorArgs; }
    QStringList sandboxWritableHomeSubpaths() const override;
    QStringList sandboxTranscriptFolders(const QString &home, const QString &workingDirectory) const override;
    QStringList startupFailureMarkers() const override;
    std::optional<QString> lastAssistantText(const QString &workingDirectory,
                                             const QString &logRoot) const override;
    bool canBeCrowned() const override { return true; }
    // Writes the "10-mcp" fragment; no arguments of its own.
    std::optional<QStringList> crownBridgeArgs(const CrownSpec &spec) const override;
    QStringList appendSystemPromptArgs(const QString &prompt) const override;
    QStringList crownNoSubagentArgs() const override;
    QStringList crownToolApprovalArgs(const CrownSpec &spec) const override;
    QStringList reasoningEffortArgs(const QString &effort) const override;
    // Writes the "20-turn-finish" fragment; no arguments of its own.
    QStringList turnFinishArgs(const QString &turnEventFile, const QUuid &sessionID) const override;
    QStringList autonomyArgs(bool sandboxed) const override;
    QStringList modelLaunchArgs(const QString &model) const override;
    TierMap tierEfforts() const override;
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &sessionID) const override;
    // Follows the session's hook event file for login stalls; Grok reports no usage.
    std::unique_ptr<UsageWatching> makeUsageWatcher(const QString &workingDirectory, const QUuid &sessionID,
                                                    const std::optional<QString> &knownAgentSessionID,
                                                    const std::optional<QString> &knownTranscriptPath,
                                                    std::function<void(const UsageSnapshot &)> onUpdate) const override;
    void discardSessionScratch(const QUuid &sessionID) const override;
    bool isLoggedIn() const override;
    QString installCommand() const override;
    QString sessionLogRoot() const override;
    bool hasResumableLog(const QString &conversationID,
                         const std::optional<QString> &transcriptPath,
                         const QString &workingDirectory, const QString &logRoot) const override;

    static QString mcpFragment(const CrownSpec &spec);
    static QString turnFinishFragment(const QString &turnEventFile);

private:
    QString m_id = QStringLiteral("grok");
    QString m_displayName = QStringLiteral("Grok Build");
    QString m_shortName = QStringLiteral("Grok");
    QString m_binaryName = QStringLiteral("grok");
    QStringList m_selectableModels{QStringLiteral("grok-4.6"), QStringLiteral("grok-4.5")};
    QStringList m_selectableEfforts{QStringLiteral("low"), QStringLiteral("medium"),
                                    QStringLiteral("high"), QStringLiteral("xhigh")};
    QStringList m_promptSeparatorArgs{QStringLiteral("--")};
};
