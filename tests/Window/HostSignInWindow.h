#pragma once
// A window of a project on a real `quorvane host` on this computer whose Claude Code is
// the stand-in agent of tests/fixtures/fake-login-agent.py: its login ran out, so it
// shows a sign-in page and records the failed reply, and its "signed-in" line ends that.
// The host's owner notices are collected and pages are opened by a recording opener.

#include "FakeAgentReport.h"
#include "GitRepoFixture.h"
#include "RealHost.h"
#include "RecordingOpener.h"

#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "NotificationManager.h"
#include "Platform/UserDefaults.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "Session.h"
#include "SessionManager.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

namespace HostSignIn {
inline const QString kPage = QStringLiteral(
    "https://claude.example.test/oauth/authorize?code=true&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e"
    "&response_type=code&redirect_uri=https%3A%2F%2Fconsole.example.test%2Foauth%2Fcode%2Fcallback"
    "&scope=org%3Acreate_api_key+user%3Aprofile&state=Xq3vT9");

struct Window
{
    QString repo;
    RealHost host;
    RecordingOpener opener;
    QStringList notices; // "title|body|identifier"
    QRVNWindowController *controller = nullptr;
    Session *agent = nullptr;

    explicit Window(const QString &name)
    {
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        AgentBinaryOverride::set(QStringLiteral(QRVN_TEST_FIXTURES "/fake-login-agent.py"), QStringLiteral("claude"));
        NotificationManager::setOwnerNoticeSink([this](const QString &title, const QString &body, const QString &id) {
            notices << title + QLatin1Char('|') + body + QLatin1Char('|') + id;
        });
        repo = GitRepoFixture::makeRepo(name);
    }
    ~Window()
    {
        if (controller) {
            controller->windowWillClose();
            delete controller;
        }
        host.stop();
        NotificationManager::setOwnerNoticeSink({});
        AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude"));
    }

    // The host up, the window shown and synced, and the agent made from it and mirrored.
    bool open(const QString &hostName)
    {
        if (repo.isEmpty() || !host.start()) {
            qWarning().noquote() << host.log();
            return false;
        }
        controller = new QRVNWindowController;
        controller->window()->resize(1100, 680);
        controller->window()->show();
        controller->openRemoteProject(RemoteProject{RemoteHost::localHostID(), repo}, hostName);
        HostProjectLink *link = controller->sessionManager()->hostLink();
        if (!link || !QTest::qWaitFor([link] { return link->synced(); }, 15000))
            return false;
        std::optional<HostProjectLink::Result<Session *>> made;
        link->createSession(QStringLiteral("plain"), QStringLiteral("claude"), QStringLiteral("signin"), std::nullopt,
                            std::nullopt, [&made](const HostProjectLink::Result<Session *> &r) { made = r; });
        if (!QTest::qWaitFor([&made] { return made.has_value(); }, 15000) || !made->value) {
            qWarning() << "session.create:" << (made && made->error ? made->error->localizedDescription() : QString());
            return false;
        }
        agent = *made->value;
        return true;
    }
    QRVNTerminalPane *pane() const { return controller->terminalPane(); }
    bool bannerShown() const { return !pane()->hostBannerView()->isHidden(); }
    QStringList signInNotices() const { return notices.filter(QStringLiteral("Sign-in needed|")); }
    // For a wait that failed: the mirrored tab, the agent's processes and the host's log.
    QString report() const
    {
        return fakeAgentReport(agent) + QStringLiteral("\nhost log (end):\n") + host.log().right(4000);
    }
    // What the owner types into the agent's tab.
    void type(const QByteArray &line) { agent->terminalView()->sendViewInput(line + "\r"); }
};
}
