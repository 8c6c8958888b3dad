#include "CodexProvider.h"

#include "Agent/AgentBinaryResolver.h"
#include "Agent/AgentStateMonitor.h"
#include "Agent/InstallCommand.h"

#include <QDir>

QColor CodexProvider::accentColor() const
{
    return QColor(52, 199, 89);
}

QString CodexProvider::resolveLaunchCommand(const QString &augmentedPath) const
{
    return AgentBinaryResolver::resolveCommand(m_id, QStringLiteral("codex"), augmentedPath, {});
}

QStringList CodexProvider::resumeArguments(const QString &conversationID) const
{
    return {QStringLiteral("resume"), conversationID};
}

QStringList CodexProvider::sandboxWritableHomeSubpaths() const
{
    return {QStringLiteral(".codex")};
}

QStringList CodexProvider::sandboxWritableHomeFiles() const
{
    return {QStringLiteral(".codex.json")};
}

QStringList CodexProvider::crownNoSubagentArgs() const
{
    return {QStringLiteral("-c"), QStringLiteral("agents.enabled=false")};
}

QStringList CodexProvider::modelLaunchArgs(const QString &model) const
{
    return {QStringLiteral("-m"), model};
}

AgentProvider::TierMap CodexProvider::tierEfforts() const
{
    return lowMediumHighEfforts();
}

std::unique_ptr<AgentStateMonitor> CodexProvider::makeStateMonitor(const QUuid &) const
{
    // The Codex monitor follows the rollout file; it belongs to the terminal layer.
    return nullptr;
}

QString CodexProvider::installCommand() const
{
    return InstallCommand::fetchAndRun(QStringLiteral("https://chatgpt.com/codex/install.sh"),
                                       QStringLiteral("sh"));
}

QString CodexProvider::sessionLogRoot() const
{
    return QDir::homePath() + QStringLiteral("/.codex/sessions");
}
