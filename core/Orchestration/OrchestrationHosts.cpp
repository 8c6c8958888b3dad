#include "Orchestration/OrchestrationHosts.h"

#include "Orchestration/OrchestrationHost.h"
#include "Session.h"
#include "SessionManager.h"

namespace {
OrchestrationHosts::Source &windowedSource()
{
    static OrchestrationHosts::Source source;
    return source;
}

OrchestrationHosts::Source &headlessSource()
{
    static OrchestrationHosts::Source source;
    return source;
}

// The first host, in lookup order, whose manager holds the session.
std::pair<OrchestrationHost *, Session *> find(const QUuid &id)
{
    for (OrchestrationHost *host : OrchestrationHosts::all()) {
        SessionManager *manager = host ? host->sessionManager() : nullptr;
        if (!manager)
            continue;
        for (Session *session : manager->sessions()) {
            if (session->id() == id)
                return {host, session};
        }
    }
    return {nullptr, nullptr};
}
}

void OrchestrationHosts::setWindowed(Source source)
{
    windowedSource() = std::move(source);
}

void OrchestrationHosts::setHeadless(Source source)
{
    headlessSource() = std::move(source);
}

QList<OrchestrationHost *> OrchestrationHosts::all()
{
    QList<OrchestrationHost *> hosts;
    if (windowedSource())
        hosts += windowedSource()();
    if (headlessSource())
        hosts += headlessSource()();
    hosts.removeAll(nullptr);
    return hosts;
}

std::optional<std::pair<Session *, SessionManager *>> OrchestrationHosts::session(const QUuid &id)
{
    const auto [host, session] = find(id);
    if (!host)
        return std::nullopt;
    return std::make_pair(session, host->sessionManager());
}

OrchestrationHost *OrchestrationHosts::hostOwning(const QUuid &id)
{
    return find(id).first;
}

QList<Session *> OrchestrationHosts::allSessions()
{
    QList<Session *> sessions;
    for (OrchestrationHost *host : all()) {
        if (SessionManager *manager = host->sessionManager())
            sessions += manager->sessions();
    }
    return sessions;
}
