#pragma once
// A window as the registry sees it, with one live crown, and a real control socket whose
// requests the real orchestration service answers: what a crown's bridge talks to.

#include "OrchestrationTestHosts.h"
#include "Orchestration/OrchestrationServer.h"
#include "Orchestration/OrchestrationService.h"
#include "TestHome.h"

#include <QFile>

#include <memory>

struct CrownWindow
{
    RecordingHost host;
    InstalledWindows installed{{&host}};
    Session *crown = nullptr;
    OrchestrationServer server;

    explicit CrownWindow(const QString &folderName)
    {
        crown = host.manager.addSession(QStringLiteral("crown"));
        crown->setRole(SessionRole::orchestrator);
        const QString dir = TestHome::makeDir(folderName);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        server.start(dir + QStringLiteral("/orchestrator-7.sock"));
    }
    ~CrownWindow() { server.stop(); }

    QString path() const { return server.socketPath().value_or(QString()); }
    QString crownId() const { return OrchestrationService::idText(crown->id()); }
    Session *addWorker(const QString &name)
    {
        Session *s = host.manager.addSession(name);
        s->setParentOrchestratorId(crown->id());
        return s;
    }
};
