#pragma once
// A project window with a fake crown for restart tests: the crown is a stand-in agent in a
// real terminal whose state the test reports through its monitor, and which writes the
// brief when the wrap-up reaches it. The coordinator gets a fast poll and the test's clock.

#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "FakeAgentProvider.h"
#include "QRVNRestartCrownPanel.h"
#include "QRVNWindowController.h"
#include "RestartCrownCoordinator.h"
#include "Session.h"
#include "SessionManager.h"
#include "ScriptedStateMonitor.h"
#include "SessionPersistence.h"
#include "TestHome.h"

#include <QFile>
#include <QTest>
#include <QTimeZone>

struct RestartWindow
{
    QString project;
    std::unique_ptr<SessionPersistence> persistence;
    QRVNWindowController *controller = nullptr;
    SessionManager *manager = nullptr;
    RestartCrownCoordinator *coordinator = nullptr;
    QRVNRestartCrownPanel *panel = nullptr;
    std::shared_ptr<FakeAgentProvider> agent = std::make_shared<FakeAgentProvider>();
    QList<ScriptedStateMonitor *> monitors; // in the order sessions were made
    QDateTime clock = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

    explicit RestartWindow(const QString &name)
    {
        project = TestHome::makeDir(name);
        persistence = std::make_unique<SessionPersistence>(TestHome::makeDir(name + QStringLiteral("-config")));
        controller = new QRVNWindowController;
        manager = controller->sessionManager();
        manager->setPersistence(persistence.get());
        manager->setProjectDir(project);
        panel = controller->restartCrownPanel();
        coordinator = controller->restartCrown();
        coordinator->setPollIntervalMs(40);
        coordinator->setClock([this] { return clock; });
        coordinator->setProviderLookup([this](const QString &) { return agent; });
        const QString tool = TestHome::makeDir(name + QStringLiteral("-bin")) + QStringLiteral("/fake-crown");
        QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/fake-crown.py"), tool);
        QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        agent->agentId = QStringLiteral("fake");
        agent->launchCommand = tool;
        agent->monitorFactory = [this] {
            auto monitor = std::make_unique<ScriptedStateMonitor>();
            monitors << monitor.get();
            return monitor;
        };
    }

    ~RestartWindow()
    {
        for (Session *s : manager->sessions()) {
            if (AgentTerminalView *view = s->terminalView()) {
                view->setOnProcessTerminated({});
                view->terminateProcess();
            }
        }
        controller->windowWillClose();
        delete controller;
    }

    QString handoff() const { return project + QStringLiteral("/.quorvane/handoff.md"); }

    // A tab running the fake crown (or any stand-in) in a folder of its own.
    Session *addAgent(const QString &name, SessionRole role, const QString &briefSource = QString())
    {
        agent->launchEnv = {};
        if (!briefSource.isEmpty())
            agent->launchEnv.insert(QStringLiteral("FAKE_CROWN_BRIEF"), briefSource);
        agent->launchEnv.insert(QStringLiteral("FAKE_CROWN_DELAY"), QStringLiteral("0.3"));
        SessionManager::CreateOptions o;
        o.name = name;
        o.role = role;
        o.worktreePath = TestHome::makeDir(project.section('/', -1) + QLatin1Char('-') + name);
        Session *session = manager->createSession(agent, o);
        // A crown is asked to wind down at its prompt, not while it starts.
        [[maybe_unused]] const bool up = QTest::qWaitFor([&] { return QFile::exists(*o.worktreePath + QStringLiteral("/crown-up")); }, 60000);
        return session;
    }

    // A tab with a headless terminal and no process: enough for the rules that only read
    // the list.
    Session *addBare(const QString &name, SessionRole role, bool exited = false)
    {
        auto *s = new Session(name, std::nullopt, agent);
        s->setRole(role);
        if (exited)
            s->setState(SessionState::exited);
        s->setTerminalView(std::make_unique<AgentTerminalView>());
        s->setManager(manager);
        manager->registerSession(s, false, false);
        return s;
    }

    static QString typed(Session *session)
    {
        QFile file(*session->worktreePath() + QStringLiteral("/crown-typed.txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

};
