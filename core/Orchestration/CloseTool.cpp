// The "close" tool: a crown asks to end one of its workers and the owner decides. Only
// the session ends; its branch and worktree stay.

#include "Orchestration/OrchestrationHost.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Orchestration/OrchestrationService.h"
#include "Session.h"
#include "SessionManager.h"

namespace {
// The first step's answer: the target is one of the crown's workers (host set), or not.
// The host is only compared with the live hosts on the main thread, never called from
// this one: it may be gone by then. The question is bound to it while it surely lives.
struct Prep
{
    OrchestrationHost *host = nullptr;
    QUuid id;
    QString name;
    std::function<bool()> confirm;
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
        if (Session *target = addressableSession(id, host->sessionManager()->sessions(), crown, AddressScope::workers)) {
            const QString title = QStringLiteral("Close sub-agent \u201C") + target->name() + QStringLiteral("\u201D?");
            const QString message = QStringLiteral("The orchestrator wants to close this session. Its branch is kept "
                                                   "\u2014 closing does not merge or delete anything.");
            prep = Prep{host, id, target->name(),
                        host->orchestratorConfirmation(title, message, QStringLiteral("Close"))};
        }
        return QJsonObject();
    });
    if (!prep.host)
        return reply(true, QStringLiteral("already_gone"));

    // The host is asked on this thread and answers once the owner has; the main thread
    // stays free meanwhile.
    if (!prep.confirm())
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
