#include "HostWire.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Host/HostProject.h"
#include "Orchestration/OrchestrationHost.h"
#include "ProductIdentity.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"

#include <QDir>

#include <sys/stat.h>

QString HostCommandHome::configDir() const
{
    return home + QStringLiteral("/.config/") + ProductIdentity::current().configDirName;
}

void HostCommandHome::writeToken(const std::optional<QByteArray> &text) const
{
    QFile::remove(tokenPath());
    if (!text)
        return;
    QDir().mkpath(configDir());
    QFile file(tokenPath());
    if (file.open(QIODevice::WriteOnly))
        file.write(*text);
    file.close();
    ::chmod(QFile::encodeName(tokenPath()).constData(), 0600);
}

void endProcesses(HostRuntime &runtime)
{
    for (OrchestrationHost *host : runtime.projects()) {
        for (Session *session : host->sessionManager()->sessions()) {
            if (AgentTerminalView *view = session->terminalView()) {
                view->setOnProcessTerminated({});
                view->terminateProcess();
            }
        }
    }
}

HostTestRuntime::HostTestRuntime(const QString &name)
    : root(TestHome::makeDir(name))
    , project(root + QStringLiteral("/p"))
    , runtime(root + QStringLiteral("/config"), nullptr)
{
    QDir().mkpath(project);
    runtime.registerClient(peer);
}

SessionManager *HostTestRuntime::manager()
{
    HostProject *open = runtime.project(project);
    if (!open) {
        const auto opened = runtime.openProject(project, false);
        open = std::holds_alternative<HostProject *>(opened) ? std::get<HostProject *>(opened) : nullptr;
    }
    return open ? open->sessionManager() : nullptr;
}
