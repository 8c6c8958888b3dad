#pragma once
// A project window whose tabs run a small agent in real terminals: it prints what it is
// given, then waits or exits with a given status. The status views' tests build on it.

#include "Agent/Terminal/AgentTerminalView.h"
#include "ClosingWindow.h"
#include "FakeAgentProvider.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>
#include <optional>

// An agent that prints what FAKE_SCREEN holds (printf escapes) into its real terminal,
// then waits, or ends with FAKE_EXIT when that is set.
inline QString screenAgent()
{
    const QString path = TestHome::makeDir(QStringLiteral("inbox-bin")) + QStringLiteral("/screen-agent");
    if (!QFile::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write("#!/bin/sh\n"
                   "printf \"$FAKE_SCREEN\"\n"
                   "if [ -n \"$FAKE_EXIT\" ]; then exit \"$FAKE_EXIT\"; fi\n"
                   "exec sleep 600\n");
        file.close();
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return path;
}

// A tab of `manager` showing `screen` through the screen agent, in the manager's project
// folder; once it is on the screen the test sets the state the agent's monitor would report.
inline Session *addScreenAgent(SessionManager *manager, const QString &name, const QString &screen,
                               const QString &agentId = QStringLiteral("fake"), const QString &exitCode = QString())
{
    auto agent = std::make_shared<FakeAgentProvider>();
    agent->agentId = agentId;
    agent->launchCommand = screenAgent();
    agent->launchEnv = {{QStringLiteral("FAKE_SCREEN"), screen}};
    if (!exitCode.isEmpty())
        agent->launchEnv.insert(QStringLiteral("FAKE_EXIT"), exitCode);
    SessionManager::CreateOptions o;
    o.name = name;
    o.activate = false;
    o.worktreePath = manager->projectDir();
    return manager->createSession(agent, o);
}

// A project window whose tabs run the screen agent in real terminals.
struct ScreenAgentWindow
{
    std::unique_ptr<QRVNWindowController> controller = std::make_unique<QRVNWindowController>();

    explicit ScreenAgentWindow(const std::optional<QString> &projectName)
    {
        if (projectName)
            manager()->setProjectDir(TestHome::makeDir(*projectName));
    }
    ~ScreenAgentWindow() { closeWindowAndItsTabs(*controller); }
    SessionManager *manager() const { return controller->sessionManager(); }
    // The folder's name as the inbox shows it (the test home prefixes the names it makes).
    QString project() const
    {
        const std::optional<QString> dir = manager()->projectDir();
        return dir ? QFileInfo(*dir).fileName() : QString();
    }
    // `text` with "<p>" standing for the project's name.
    QString named(QString text) const { return text.replace(QStringLiteral("<p>"), project()); }

    // A tab showing `screen`; once it is on the screen the test sets the state the
    // agent's monitor would report.
    Session *add(const QString &name, const QString &screen, const QString &agentId = QStringLiteral("fake"),
                 const QString &exitCode = QString())
    {
        return addScreenAgent(manager(), name, screen, agentId, exitCode);
    }
};

inline bool screenShows(Session *s, const QString &text)
{
    return QTest::qWaitFor([&] { return s->terminalView()->currentScreenText().contains(text); }, 30000);
}

