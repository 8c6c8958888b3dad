#pragma once
// The provider of the Codex command-line tool: everything it adds to a launch is a "-c"
// configuration override.

#include "Agent/AgentProvider.h"

class CodexProvider final : public AgentProvider
{
public:
    QString id() const override { return m_id; }
    QString displayName() const override { return m_displayName; }
    QColor accentColor() const override;
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::knot; }
    QStringList selectableModels() const override { return m_selectableModels; }
    QString binaryName() const override { return m_binaryName; }
    QString resolveLaunchCommand(const QString &augmentedPath) const override;
    QStringList resumeArguments(const QString &conversationID) const override;
    QStringList promptSeparatorArgs() const override { return m_promptSeparatorArgs; }
    QStringList sandboxWritableHomeSubpaths() const override;
    QStringList sandboxWritableHomeFiles() const override;
    bool canBeCrowned() const override { return true; }
    QStringList crownNoSubagentArgs() const override;
    QStringList modelLaunchArgs(const QString &model) const override;
    TierMap tierEfforts() const override;
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &sessionID) const override;
    QString installCommand() const override;
    QString sessionLogRoot() const override;

private:
    QString m_id = QStringLiteral("codex");
    QString m_displayName = QStringLiteral("Codex");
    QString m_binaryName = QStringLiteral("codex");
    QStringList m_selectableModels{QStringLiteral("gpt-5-codex"), QStringLiteral("gpt-5")};
    QStringList m_promptSeparatorArgs{QStringLiteral("--")};
};
