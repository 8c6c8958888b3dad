#pragma once
// The provider of the Grok command-line tool, whose crown server and hooks live in TOML
// fragments of a private per-session Grok home rather than on the command line.

#include "Agent/AgentProvider.h"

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
    QStringList resumeArguments(const QString &conversationID) const override;
    QStringList promptSeparatorArgs() const override { return m_promptSeparatorArgs; }
    QStringList sandboxWritableHomeSubpaths() const override;
    QStringList startupFailureMarkers() const override;
    bool canBeCrowned() const override { return true; }
    QStringList appendSystemPromptArgs(const QString &prompt) const override;
    QStringList crownNoSubagentArgs() const override;
    QStringList reasoningEffortArgs(const QString &effort) const override;
    QStringList autonomyArgs(bool sandboxed) const override;
    QStringList modelLaunchArgs(const QString &model) const override;
    TierMap tierEfforts() const override;
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &sessionID) const override;
    QString installCommand() const override;
    QString sessionLogRoot() const override;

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
