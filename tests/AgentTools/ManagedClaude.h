#pragma once
// Real Claude Code as the session manager starts it: the tool's private home with its
// settings carrying the model server (the manager hands the child only a fixed set of
// variables), the binary override, and the parent environment the manager starts from.

#include "Agent/Providers/AgentBinaryOverride.h"
#include "AgentToolHome.h"
#include "SessionManager.h"
#include "TestHome.h"

#include <QFile>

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

    void configure(SessionManager &manager) const
    {
        manager.setProjectDir(launch.projectDir);
        manager.setParentEnvironment(parent);
    }
};
