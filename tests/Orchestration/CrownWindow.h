#pragma once
// A window as the registry sees it, with one live crown, and a real control socket whose
// requests the real orchestration service answers: what a crown's bridge talks to.

#include "ControlClient.h"
#include "OrchestrationTestHosts.h"
#include "Orchestration/OrchestrationServer.h"
#include "Orchestration/OrchestrationService.h"
#include "TestHome.h"

#include <QFile>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

template <class Host>
struct BasicCrownWindow
{
    Host host;
    InstalledWindows installed{{&host}};
    Session *crown = nullptr;
    OrchestrationServer server;

    explicit BasicCrownWindow(const QString &folderName)
    {
        crown = host.manager.addSession(QStringLiteral("crown"));
        crown->setRole(SessionRole::orchestrator);
        const QString dir = TestHome::makeDir(folderName);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        server.start(dir + QStringLiteral("/orchestrator-7.sock"));
    }
    ~BasicCrownWindow() { server.stop(); }

    QString path() const { return server.socketPath().value_or(QString()); }
    QString crownId() const { return OrchestrationService::idText(crown->id()); }
    Session *addWorker(const QString &name)
    {
        Session *s = host.manager.addSession(name);
        s->setParentOrchestratorId(crown->id());
        return s;
    }

    // One tool call through the socket from a thread of its own, the main thread serving
    // it meanwhile: the reply, or {"no": "reply"}.
    QJsonObject call(const QString &tool, const QJsonObject &args)
    {
        std::atomic<bool> done{false};
        QJsonObject reply;
        const QString socket = path();
        const QByteArray request = ControlClient::request(server.token(), crownId(), tool, args);
        std::thread client([&] {
            ControlClient c(socket);
            c.send(request);
            reply = c.readReply(300000).value_or(QJsonObject{{"no", "reply"}});
            done = true;
        });
        [[maybe_unused]] const bool finished = QTest::qWaitFor([&] { return done.load(); }, 300000);
        client.join();
        return reply;
    }
};

using CrownWindow = BasicCrownWindow<RecordingHost>;
