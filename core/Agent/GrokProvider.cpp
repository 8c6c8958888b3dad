#include "GrokProvider.h"

#include "Agent/AgentBinaryResolver.h"
#include "Agent/AgentStateMonitor.h"
#include "Agent/InstallCommand.h"

#include <QDir>

QColor GrokProvider::accentColor() const
{
    return QColor(175, 82, 222);
}

std::optional<QString> GrokProvider::effortCommand(const QString &effort) const
{
    return QStringLiteral("/effort ") + effort;
}

QString GrokProvider::resolveLaunchCommand(const QString &augmentedPath) const
{
    const QString home = QDir::homePath();
    return AgentBinaryResolver::resolveCommand(
        m_id, QStringLiteral("grok"), augmentedPath,
        {home + QStringLiteral("/.local/bin/grok"), home + QStringLiteral("/.grok/bin/grok")});
}

QStringList GrokProvider::resumeArguments(const QString &conversationID) const
{
    return {QStringLiteral("--resume"), conversationID};
}

QStringList GrokProvider::sandboxWritableHomeSubpaths() const
{
    return {QStringLiteral(".grok")};
}

QStringList GrokProvider::startupFailureMarkers() const
{
    return {QStringLiteral("Session creation failed"), QStringLiteral("Couldn't create session"),
            QStringLiteral("FS_PERMISSION_DENIED")};
}

QStringList GrokProvider::appendSystemPromptArgs(const QString &prompt) const
{
    return {QStringLiteral("--rules"), prompt};
}

QStringList GrokProvider::crownNoSubagentArgs() const
{
    return {QStringLiteral("--no-subagents")};
}

QStringList GrokProvider::reasoningEffortArgs(const QString &effort) const
{
    return {QStringLiteral("--reasoning-effort"), effort};
}

QStringList GrokProvider::autonomyArgs(bool sandboxed) const
{
    return permissionModeArgs(sandboxed);
}

QStringList GrokProvider::modelLaunchArgs(const QString &model) const
{
    return {QStringLiteral("--model"), model};
}

AgentProvider::TierMap GrokProvider::tierEfforts() const
{
    return lowMediumHighEfforts();
}

std::unique_ptr<AgentStateMonitor> GrokProvider::makeStateMonitor(const QUuid &) const
{
    // The Grok monitor follows the session's hook event file; it belongs to the terminal
    // layer.
    return nullptr;
}

QString GrokProvider::installCommand() const
{
    // The vendor's script is written for bash ([[ ]], =~); Debian's sh is dash.
    return InstallCommand::fetchAndRun(QStringLiteral("https://x.ai/cli/install.sh"),
                                       QStringLiteral("bash"));
}

QString GrokProvider::sessionLogRoot() const
{
    // The owner's Grok home: GROK_HOME when the application's environment has it.
    const QString ownerHome = qEnvironmentVariableIsSet("GROK_HOME")
                                  ? qEnvironmentVariable("GROK_HOME")
                                  : QDir::homePath() + QStringLiteral("/.grok");
    return ownerHome + QStringLiteral("/sessions");
}
