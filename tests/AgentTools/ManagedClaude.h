#pragma once
// Real Claude Code as the session manager starts it: the tool's private home with its
// settings carrying the model server (the manager hands the child only a fixed set of
// variables), the binary override, and the parent environment the manager starts from.

#include "Agent/Providers/AgentBinaryOverride.h"
#include "AgentToolHome.h"
#include "SessionEnvironment.h"
#include "SessionManager.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

struct ManagedClaude
{
    AgentToolHome::Launch launch;
    SessionManager::Environment parent;

    // Writes the settings and sets the override; false when the settings cannot be written.
    bool prepare(const QString &projectName, const QString &baseUrl, const QString &claude)
    {
        launch = AgentToolHome::prepareClaude(TestHome::makeDir(projectName), baseUrl);
        QJsonObject toolEnv;
        for (const char *key : {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "DISABLE_TELEMETRY",
                                "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER",
                                "ENABLE_TOOL_SEARCH"}) {
            const QString name = QLatin1String(key);
            toolEnv.insert(name, launch.environment.value(name));
        }
        QDir().mkpath(launch.home + QStringLiteral("/.claude"));
        QFile settings(launch.home + QStringLiteral("/.claude/settings.json"));
        if (!settings.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        settings.write(QJsonDocument(QJsonObject{{QStringLiteral("env"), toolEnv}}).toJson());
        settings.close();

        AgentBinaryOverride::set(claude, QStringLiteral("claude"));
        for (const QString &key : launch.environment.keys())
            parent.insert(key, launch.environment.value(key));
        for (const char *key : {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY"})
            parent.remove(QLatin1String(key));
        const SessionManager::Environment own = SessionEnvironment::processEnvironment();
        if (own.contains(QStringLiteral("XDG_RUNTIME_DIR")))
            parent.insert(QStringLiteral("XDG_RUNTIME_DIR"), own.value(QStringLiteral("XDG_RUNTIME_DIR")));
        return true;
    }

    ~ManagedClaude() { AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude")); }

    void configure(SessionManager &manager) const
    {
        manager.setProjectDir(launch.projectDir);
        manager.setParentEnvironment(parent);
    }
};
