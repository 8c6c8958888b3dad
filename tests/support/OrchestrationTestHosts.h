#pragma once
// Hosts and managers for orchestration tests: a manager that records the worker events
// relayed to it, a host that owns one, and the installing of such hosts as the windows
// the registry sees.

#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/CrownSpec.h"
#include "Orchestration/OrchestrationHost.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Session.h"
#include "SessionManager.h"

#include <QFile>
#include <QList>
#include <QPair>

#include <utime.h>

class RecordingManager : public SessionManager
{
public:
    QList<QPair<QUuid, OrchestratorNotify::Event>> relayed;

    void notifyOrchestrator(Session *worker, const OrchestratorNotify::Event &event) override
    {
        relayed.append({worker->id(), event});
    }
    int relaysFor(const QUuid &id) const
    {
        int n = 0;
        for (const auto &r : relayed)
            n += r.first == id ? 1 : 0;
        return n;
    }
    Session *addSession(const QString &name, const std::optional<QUuid> &id = std::nullopt)
    {
        auto *session = new Session(name, std::nullopt, AgentRegistry::provider(QStringLiteral("shell")), id);
        session->setManager(this);
        registerSession(session, false, false);
        return session;
    }

    // The crown wiring a test gives instead of the application's own.
    std::function<std::optional<CrownSpec>(const QUuid &)> crownWiring;

protected:
    std::optional<CrownSpec> crownSpec(const QUuid &sessionID) const override
    {
        return crownWiring ? crownWiring(sessionID) : SessionManager::crownSpec(sessionID);
    }
};

class RecordingHost : public OrchestrationHost
{
public:
    RecordingManager manager;
    SessionManager *sessionManager() const override { return const_cast<RecordingManager *>(&manager); }
    void presentAgentMergeReview(const QString &, const QString &, const QString &,
                                 std::function<void(const ReviewOutcome &)> completion) override
    {
        completion(ReviewOutcome::declined());
    }
    bool confirmOrchestratorAction(const QString &, const QString &, const QString &) override { return false; }
};

// Installs hosts as the windowed source for the lifetime of the object.
class InstalledWindows
{
public:
    explicit InstalledWindows(QList<OrchestrationHost *> hosts)
    {
        OrchestrationHosts::setWindowed([hosts] { return hosts; });
    }
    ~InstalledWindows() { OrchestrationHosts::setWindowed({}); }
};

// Creates the file, or only updates its times when it exists: what a hook's touch does.
inline bool touch(const QString &path)
{
    if (!QFile::exists(path)) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    }
    return ::utime(QFile::encodeName(path).constData(), nullptr) == 0;
}
