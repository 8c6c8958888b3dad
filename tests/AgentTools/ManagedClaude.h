#pragma once
// Real Claude Code as the session manager starts it: the tool's private home with its
// settings carrying the model server (the manager hands the child only a fixed set of
// variables), the binary override, and the parent environment the manager starts from.

#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentSessionResume.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "AgentToolHome.h"
#include "MessagesApiServer.h"
#include "OrchestrationTestHosts.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"

#include "ToolFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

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
    // The prompt goes in on standard input, as a pasted log can be longer than one argument.
    QString converse(const QString &claude, const QString &prompt) const
    {
        QProcess process;
        process.setProcessEnvironment(launch.environment);
        process.setWorkingDirectory(launch.projectDir);
        process.start(claude, {QStringLiteral("-p")});
        process.write(prompt.toUtf8());
        process.closeWriteChannel();
        if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0)
            return {};
        const QStringList written =
            ToolFiles::find(launch.home + QStringLiteral("/.claude/projects"), QStringLiteral("*.jsonl"));
        return written.size() == 1 ? written.first() : QString();
    }

    // An opening line followed by `lines` lines of a build log (some 54 bytes each), as an
    // owner pastes one into a first prompt.
    static QString withPastedLog(const QString &opening, int lines)
    {
        QString prompt = opening;
        if (lines > 0)
            prompt += QStringLiteral(". The log:\n");
        for (int i = 0; i < lines; ++i)
            prompt += QStringLiteral("line %1 of the build log, nothing to see here at all.\n").arg(i);
        return prompt;
    }

    void configure(SessionManager &manager) const
    {
        manager.setProjectDir(launch.projectDir);
        manager.setParentEnvironment(parent);
    }
};

namespace ManagedTabs {

// Ends every tab's process without the exit handling a closing tab gets.
inline void stopAll(SessionManager &manager)
{
    for (Session *session : manager.sessions()) {
        if (AgentTerminalView *view = session->terminalView()) {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        }
    }
}

// Sends one text to a ready tab and waits until the model was asked with it; what went
// wrong otherwise.
inline QString converse(MessagesApiServer &server, Session *session, const QString &text)
{
    const qsizetype before = server.scriptedRequests().size();
    if (!QTest::qWaitFor([session] { return session->state() == SessionState::userInput; }, 90000))
        return QStringLiteral("never ready");
    session->sendText(text, true);
    if (!QTest::qWaitFor([&] { return server.scriptedRequests().size() == before + 1; }, 90000))
        return QStringLiteral("the model was not asked:\n") + session->terminalView()->currentScreenText();
    const QString asked = MessagesApiServer::lastUserText(server.scriptedRequests().last());
    return asked.endsWith(text) ? QString() : QStringLiteral("the model was asked: ") + asked.right(300);
}

}

// Two runs of the application on one Claude home: the first run's tabs are saved and the
// second run restores them. Status documents reach the tabs of the running one, as they
// reach a window's; the persistence finds transcripts in the tool's home.
struct ApplicationRuns
{
    const ManagedClaude &claude;
    SessionPersistence persistence;
    RecordingHost first;
    RecordingHost second;
    std::optional<InstalledWindows> window;

    ApplicationRuns(const ManagedClaude &tool, const QString &configName)
        : claude(tool), persistence(TestHome::makeDir(configName))
    {
        ClaudeStatusLineWatcher::shared()->start();
        persistence.setSessionResume(
            AgentSessionResume({{QStringLiteral("claude"), claude.launch.home + QStringLiteral("/.claude/projects")}},
                               [](const AgentProvider &) { return QSet<QString>{}; }));
    }

    // The run's manager, its window the only one from now on.
    SessionManager &start(RecordingHost &run)
    {
        window.reset();
        window.emplace(QList<OrchestrationHost *>{&run});
        claude.configure(run.manager);
        return run.manager;
    }
};
