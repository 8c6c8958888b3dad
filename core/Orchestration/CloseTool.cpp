// The "close" tool: a crown asks to end one of its workers and the owner decides. Only
// the session ends; its branch and worktree stay.

#include "Orchestration/OrchestrationHost.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Orchestration/OrchestrationService.h"
#include "Session.h"
#include "SessionManager.h"

namespace {
// The first step's answer: the target is one of the crown's workers (host set), or not.
struct Prep
{
    OrchestrationHost *host = nullptr;
    QUuid id;
    QString name;
};

QJsonObject reply(bool closed, const QString &key)
{
    return {{QStringLiteral("closed"), closed}, {key, true}};
}
} // namespace

QJsonObject OrchestrationService::close(const QString &orchestrator, const QJsonObject &args)
{
    Prep prep;
    runOnMain([&] {
        const auto [host, id] = resolveSession(orchestrator, args);
        const QUuid crown = QUuid::fromString(orchestrator.trimmed());
        if (Session *target = addressableSession(id, host->sessionManager()->sessions(), crown, AddressScope::workers))
            prep = Prep{host, id, target->name()};
        return QJsonObject();
    });
    if (!prep.host)
        return reply(true, QStringLiteral("already_gone"));

    const QString title = QStringLiteral("Close sub-agent \u201C") + prep.name + QStringLiteral("\u201D?");
    const QString message = QStringLiteral("The orchestrator wants to close this session. Its branch is kept \u2014 "
                                           "closing does not merge or delete anything.");
    // The host is asked on this thread and answers once the owner has; the main thread
    // stays free meanwhile.
    if (!prep.host->confirmOrchestratorAction(title, message, QStringLiteral("Close")))
        return reply(false, QStringLiteral("declined"));

    runOnMain([&] {
        // A window closed while the owner decided is no longer asked for its sessions.
        if (!OrchestrationHosts::all().contains(prep.host))
            return QJsonObject();
        SessionManager *manager = prep.host->sessionManager();
        const QList<Session *> sessions = manager->sessions();
        for (qsizetype i = 0; i < sessions.size(); ++i) {
            if (sessions.at(i)->id() == prep.id) {
                manager->closeSession(i);
                break;
            }
        }
        return QJsonObject();
    });
    return {{QStringLiteral("closed"), true}};
}
