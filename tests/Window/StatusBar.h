#pragma once
// A real project window over a folder for the status bar's tests, with tabs that run the
// recording fake agent (kept waiting for a line) or a real shell in real terminals, and
// a model catalogue that offers the fake agent a few models.

#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Catalog/ModelCatalogSnapshot.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "ClosingWindow.h"
#include "FakeAgentProvider.h"
#include "FakeAgentReport.h"
#include "QRVNStatusBar.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "VoiceManager.h"
#include "WithoutTmux.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

namespace StatusBarFixture {
// The fake agent's models: one with a short display name, one without, and one whose
// display name is too long for the bar.
inline bool offerModels()
{
    ModelCatalogSnapshot snapshot;
    const ModelCatalogEntry opus{QStringLiteral("opus"), QStringLiteral("Opus 4.5"), {}, {}, false};
    const ModelCatalogEntry sonnet{QStringLiteral("sonnet"), {}, {}, {}, false};
    const ModelCatalogEntry big{QStringLiteral("big-model"), QStringLiteral("Sixteen chars!!!"), {}, {}, false};
    snapshot.manifest = ModelCatalogSnapshot::ManifestRecord{
        QDateTime::currentDateTimeUtc(), {{QStringLiteral("fake"), AgentModelList{{opus, sonnet, big}, {}, {}}}}};
    const QString path = ModelCatalog::shared().cachePath();
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(snapshot.encode()) < 0)
        return false;
    file.close();
    return ModelCatalog::shared().loadFromDisk();
}

struct Window
{
    SessionPersistence persistence{TestHome::makeDir(QStringLiteral("bar-config"))};
    std::unique_ptr<QRVNWindowController> controller = std::make_unique<QRVNWindowController>();

    explicit Window(const std::optional<QString> &projectDir)
    {
        manager()->setPersistence(&persistence);
        withoutTmux(*manager());
        if (projectDir)
            manager()->setProjectDir(*projectDir);
    }
    ~Window() { closeWindowAndItsTabs(*controller); }
    SessionManager *manager() const { return controller->sessionManager(); }
    QRVNStatusBar *bar() const { return controller->statusBar(); }

    // The recording fake agent in `folder` (the project folder when none), waiting for a
    // line on its terminal.
    Session *addAgent(const QString &agentId = QStringLiteral("fake"),
                      const std::optional<QString> &folder = std::nullopt, bool activate = true)
    {
        auto agent = std::make_shared<FakeAgentProvider>();
        agent->agentId = agentId;
        agent->launchCommand = QStringLiteral(QRVN_TEST_FIXTURES "/fake-agent-record.py");
        agent->launchEnv = {{QStringLiteral("FAKE_AGENT_STAY"), QStringLiteral("1")}};
        SessionManager::CreateOptions o;
        o.worktreePath = folder ? folder : manager()->projectDir();
        o.activate = activate;
        return manager()->createSession(agent, o);
    }
    Session *addShell()
    {
        SessionManager::CreateOptions o;
        o.activate = false;
        return manager()->createSession(std::make_shared<ShellProvider>(), o);
    }
};

// Dictation that starts at once and hears nothing.
class SilentEngine : public VoiceManager::Engine
{
public:
    std::optional<QString> recognitionUnavailable() override { return std::nullopt; }
    bool hasInputDevice() override { return true; }
    std::optional<QString> start(OnResult) override { return std::nullopt; }
    void stopAudio() override {}
    void cancel() override {}
};

inline bool agentIsUp(Session *session)
{
    const bool up = QTest::qWaitFor(
        [&] { return session->terminalView()->currentScreenText().contains(QStringLiteral("FAKE-AGENT-UP")); }, 30000);
    if (!up)
        qWarning().noquote() << fakeAgentReport(session);
    return up;
}
}
