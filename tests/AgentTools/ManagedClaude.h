#pragma once
// Real Claude Code as the session manager starts it: the tool's private home with its
// settings carrying the model server (the manager hands the child only a fixed set of
// variables), the binary override, and the parent environment the manager starts from.

#include "Agent/Providers/AgentBinaryOverride.h"
#include "AgentToolHome.h"
#include "SessionManager.h"
#include "TestHome.h"

#include "ToolFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

struct ManagedClaude
{
    AgentToolHome::Launch launch;
    SessionManager::Environment parent;

    // Writes the settings and sets the override.
    bool prepare(const QString &projectName, const QString &baseUrl, const QString &claude)
    {
        launch = AgentToolHome::prepareClaude(TestHome::makeDir(projectName), baseUrl);
        parent = AgentToolHome::claudeManagerEnvironment(launch);
        AgentBinaryOverride::set(claude, QStringLiteral("claude"));
        return QFile::exists(launch.home + QStringLiteral("/.claude/settings.json"));
    }

    ~ManagedClaude() { AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude")); }

    // One print-mode conversation in the project folder, run to its end; the path of the
    // only transcript the tool then holds, or empty when it failed or wrote none or several.
    QString converse(const QString &claude, const QString &prompt) const
    {
        QProcess process;
        process.setProcessEnvironment(launch.environment);
        process.setWorkingDirectory(launch.projectDir);
        process.start(claude, {QStringLiteral("-p"), prompt});
        process.closeWriteChannel();
        if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0)
            return {};
        const QStringList written =
            ToolFiles::find(launch.home + QStringLiteral("/.claude/projects"), QStringLiteral("*.jsonl"));
        return written.size() == 1 ? written.first() : QString();
    }

    void configure(SessionManager &manager) const
    {
        manager.setProjectDir(launch.projectDir);
        manager.setParentEnvironment(parent);
    }
};
