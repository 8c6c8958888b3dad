#pragma once
// The provider of a plain shell tab, so that it travels through the session, tab and
// persistence code like an agent. Not in the registry: code that meets the id "shell"
// builds one itself.

#include "Agent/Providers/AgentProvider.h"

class ShellProvider final : public AgentProvider
{
public:
    QString id() const override { return m_id; }
    QString displayName() const override { return m_displayName; }
    QColor accentColor() const override;
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::terminal; }
    QString binaryName() const override { return m_binaryName; }
    // There is no executable to find: the session runs the login shell itself.
    QString resolveLaunchCommand(const QString &) const override { return {}; }
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &sessionID) const override;

private:
    QString m_id = QStringLiteral("shell");
    QString m_displayName = QStringLiteral("Terminal");
    QString m_binaryName;
};
