// The link's side of the host's merge and close decisions: the requests the window sends
// about one decision, and the decisions the host's events and listings report.

#include "Remote/HostProjectLink.h"

#include <QJsonArray>

#include <algorithm>

// On success `completion` gets an empty optional, on failure the request's error; the rest of the
// reply is dropped. m_decisions isn't touched here: the entry leaves it when the host's resolved
// event or a later listing says so.
void HostProjectLink::resolveDecision(const QString &decisionID, bool approve, bool cleanup,
                                      std::function<void(std::optional<HostClient::RequestError>)> completion)
{
    const QJsonObject params{{QStringLiteral("decision"), decisionID},
                             {QStringLiteral("approve"), approve},
                             {QStringLiteral("cleanup"), cleanup}};
    ask(QStringLiteral("decision.resolve"), params, [completion = std::move(completion)](const HostClient::Reply &reply) {
        if (completion)
            completion(reply.error);
    });
}

// Unlike resolveDecision, this hands the whole reply to the caller, result as well as error, for
// methods that need nothing but the decision's id.
void HostProjectLink::decisionRequest(const QString &method, const QString &decisionID,
                                      std::function<void(const HostClient::Reply &)> handle)
{
    ask(method, QJsonObject{{QStringLiteral("decision"), decisionID}},
        [handle = std::move(handle)](const HostClient::Reply &reply) {
            if (handle)
                handle(reply);
        });
}

void HostProjectLink::receiveDecisionPending(const QJsonObject &event)
{
    const std::optional<HostDecisionInfo> decision = HostDecisionInfo::fromJson(event.value(QStringLiteral("decision")));
    // The host sends the decisions of all its projects; only this project's are ours.
    if (!decision || !m_hostPath || decision->project != *m_hostPath)
        return;
    // Stored before the callback, so a handler that looks at m_decisions finds the entry. A
    // repeated id replaces the old entry and is reported again.
    m_decisions.insert(decision->id, *decision);
    if (onDecisionPending)
        onDecisionPending(*decision);
}

void HostProjectLink::receiveDecisionResolved(const QJsonObject &event)
{
    const QJsonValue id = event.value(QStringLiteral("id"));
    // remove() answers false for an id not held here, which drops other projects' decisions and
    // repeated events without a look at the project.
    if (!id.isString() || !m_decisions.remove(id.toString()))
        return;
    const QJsonValue error = event.value(QStringLiteral("error"));
    if (onDecisionResolved)
        onDecisionResolved(id.toString(), event.value(QStringLiteral("outcome")).toString(),
                           error.isString() ? std::optional<QString>(error.toString()) : std::nullopt);
}

void HostProjectLink::receiveDecisionList(const QJsonObject &result)
{
    QList<HostDecisionInfo> kept;
    for (const QJsonValue &value : result.value(QStringLiteral("decisions")).toArray()) {
        const std::optional<HostDecisionInfo> decision = HostDecisionInfo::fromJson(value);
        if (decision && m_hostPath && decision->project == *m_hostPath)
            kept << *decision;
    }
    // keys() is a copy, so entries can be removed inside the loop. With A and B known and B and C
    // listed, A is removed and reported as "gone", then B and C are stored and both reported as
    // pending, B once more.
    const QStringList known = m_decisions.keys();
    for (const QString &id : known) {
        const bool listed = std::any_of(kept.cbegin(), kept.cend(),
                                        [&id](const HostDecisionInfo &decision) { return decision.id == id; });
        if (listed)
            continue;
        m_decisions.remove(id);
        if (onDecisionResolved)
            onDecisionResolved(id, QStringLiteral("gone"), std::nullopt);
    }
    for (const HostDecisionInfo &decision : std::as_const(kept)) {
        m_decisions.insert(decision.id, decision);
        if (onDecisionPending)
            onDecisionPending(decision);
    }
}
