#include "ClaudeProvider.h"

#include "Agent/AgentBinaryResolver.h"
#include "Agent/ClaudeStateMonitor.h"
#include "Agent/CrownSpec.h"
#include "Agent/InstallCommand.h"

#include <QDir>

QColor ClaudeProvider::accentColor() const
{
    return QColor(255, 149, 0);
}

std::optional<QString> ClaudeProvider::effortCommand(const QString &effort) const
{
    return QStringLiteral("/effort ") + effort;
}

QString ClaudeProvider::resolveLaunchCommand(const QString &augmentedPath) const
{
    return AgentBinaryResolver::resolveCommand(
        m_id, QStringLiteral("claude"), augmentedPath,
        {QDir::homePath() + QStringLiteral("/.claude/local/claude")});
}

QStringList ClaudeProvider::resumeArguments(const QString &conversationID) const
{
    return {QStringLiteral("--resume"), conversationID};
}

QStringList ClaudeProvider::attachArguments() const
{
    return {QStringLiteral("agents")};
}

QStringList ClaudeProvider::sandboxWritableHomeSubpaths() const
{
    return {QStringLiteral(".claude")};
}

QStringList ClaudeProvider::sandboxWritableHomeFiles() const
{
    return {QStringLiteral(".claude.json")};
}

QStringList ClaudeProvider::appendSystemPromptArgs(const QString &prompt) const
{
    return {QStringLiteral("--append-system-prompt"), prompt};
}

QStringList ClaudeProvider::crownNoSubagentArgs() const
{
    return {QStringLiteral("--disallowedTools"), QStringLiteral("Agent"), QStringLiteral("Task")};
}

QStringList ClaudeProvider::crownToolApprovalArgs(const CrownSpec &spec) const
{
    return QStringList{QStringLiteral("--allowedTools")} + spec.namespacedToolNames();
}

QStringList ClaudeProvider::autonomyArgs(bool sandboxed) const
{
    return permissionModeArgs(sandboxed);
}

QStringList ClaudeProvider::modelLaunchArgs(const QString &model) const
{
    return {QStringLiteral("--model"), model};
}

AgentProvider::TierMap ClaudeProvider::tierModels() const
{
    return {{QStringLiteral("light"), QStringLiteral("haiku")},
            {QStringLiteral("standard"), QStringLiteral("sonnet")},
            {QStringLiteral("heavy"), QStringLiteral("fable")}};
}

std::unique_ptr<AgentStateMonitor> ClaudeProvider::makeStateMonitor(const QUuid &) const
{
    return std::make_unique<ClaudeStateMonitor>();
}

QString ClaudeProvider::installCommand() const
{
    return InstallCommand::fetchAndRun(QStringLiteral("https://claude.ai/install.sh"),
                                       QStringLiteral("bash"));
}

QString ClaudeProvider::sessionLogRoot() const
{
    return QDir::homePath() + QStringLiteral("/.claude/projects");
}
