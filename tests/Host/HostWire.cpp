/*
 * Runs host requests inside the test process and turns immediate and deferred replies alike into
 * one JSON object. A HostTestRuntime makes its folders and registers its peer, and manager() opens
 * the project on demand. Deferred answers come through the Qt event loop, so hostCall() needs a
 * live application and the main thread.
 */
#include "HostWire.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Host/HostProject.h"
#include "Orchestration/OrchestrationHost.h"
#include "ProductIdentity.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"

#include <QDir>
#include <QTest>

#include <sys/stat.h>

QString HostCommandHome::configDir() const
{
    return home + QStringLiteral("/.config/") + ProductIdentity::current().configDirName;
}

void HostCommandHome::writeToken(const std::optional<QByteArray> &text) const
{
    // With no text this removal is the whole job; an empty text still leaves an empty file.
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

QJsonObject hostCall(HostRuntime &runtime, const QString &op, QJsonObject args, const std::shared_ptr<HostPeer> &client)
{
    // The arguments are a copy, so the caller's object stays without "op".
    args.insert(QStringLiteral("op"), op);
    const HostAnswer reply = runtime.handle(op, args, client);
    if (const auto *error = std::get_if<HostError>(&reply))
        return {{QStringLiteral("error"), error->description()}};
    if (const auto *result = std::get_if<QJsonObject>(&reply))
        return *result;
    // Shared with the completion, which may still run after the wait below has given up.
    auto answer = std::make_shared<std::optional<DeferredResponse::Outcome>>();
    std::get<DeferredResponse>(reply).work([answer](const DeferredResponse::Outcome &outcome) {
        // Queued to the application's thread, so the wait reads and the completion writes on one
        // thread, without a lock.
        QMetaObject::invokeMethod(qApp, [answer, outcome] { *answer = outcome; }, Qt::QueuedConnection);
    });
    if (!QTest::qWaitFor([&] { return answer->has_value(); }, 30000))
        return {{QStringLiteral("error"), QStringLiteral("no deferred answer")}};
    if (const auto *error = std::get_if<HostError>(&**answer))
        return {{QStringLiteral("error"), error->description()}};
    return std::get<QJsonObject>(**answer);
}

void endProcesses(HostRuntime &runtime)
{
    for (OrchestrationHost *host : runtime.projects()) {
        for (Session *session : host->sessionManager()->sessions()) {
            if (AgentTerminalView *view = session->terminalView()) {
                // Cleared before the process ends, or its termination would still call back.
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
    // The folder has to exist before manager() opens it as a project.
    QDir().mkpath(project);
    runtime.registerClient(peer);
}

SessionManager *HostTestRuntime::manager()
{
    HostProject *open = runtime.project(project);
    // Later calls find the project already open; a failed opening gives null.
    if (!open) {
        const auto opened = runtime.openProject(project, false);
        open = std::holds_alternative<HostProject *>(opened) ? std::get<HostProject *>(opened) : nullptr;
    }
    return open ? open->sessionManager() : nullptr;
}
