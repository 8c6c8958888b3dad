// The host's side of a project window's meters and the request that closes the project
// on the host.

#include "Remote/HostProjectLink.h"

#include "Host/HostProtocol.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Host/HostLimitsWire.h"
#include "QRVNUsageAgentSpec.h"
#include "Remote/HostLimitsService.h"

#include <QJsonArray>

#include <algorithm>
#include <limits>

namespace {
bool isOwnAgent(const QString &id)
{
    const QList<AgentRegistry::ProviderRef> &all = AgentRegistry::all();
    return std::any_of(all.begin(), all.end(), [&id](const AgentRegistry::ProviderRef &p) { return p->id() == id; });
}
}

void HostProjectLink::closeProjectOnHost(std::function<void(std::optional<HostClient::RequestError>)> completion)
{
    ask(QStringLiteral("project.close"), {{QStringLiteral("path"), projectPath()}},
        [completion = std::move(completion)](const HostClient::Reply &reply) {
            if (completion)
                completion(reply.error);
        });
}

std::shared_ptr<HostLimitsService> HostProjectLink::limitsService(const QString &agentID)
{
    if (const auto found = m_limitsServices.find(agentID); found != m_limitsServices.end())
        return found->second;
    auto mirror = std::make_shared<HostLimitsService>(m_hostName + QLatin1Char('/') + agentID);
    QPointer<HostProjectLink> self(this);
    mirror->onRefresh = [self] {
        if (self)
            self->requestLimits();
    };
    m_limitsServices.emplace(agentID, mirror);
    // After storing, so that usageSpecs already holds the new meter.
    if (onUsageSpecsChanged)
        onUsageSpecsChanged();
    return mirror;
}

void HostProjectLink::requestLimits()
{
    ask(QStringLiteral("limits.get"), {}, [this](const HostClient::Reply &reply) {
        // A failed ask leaves the meters as they are until the next sync, refresh or event.
        if (reply.error || !reply.result)
            return;
        const QJsonValue rows = reply.result->toObject().value(QStringLiteral("limits"));
        const QJsonArray array = rows.toArray();
        if (std::any_of(array.begin(), array.end(), [](const QJsonValue &row) { return !row.isObject(); }))
            return;
        for (const QJsonValue &row : array)
            adoptLimits(row.toObject());
    });
}

void HostProjectLink::adoptLimits(const QJsonObject &entry)
{
    const QJsonValue agent = entry.value(QStringLiteral("agent"));
    if (!agent.isString())
        return;
    const std::optional<AgentLimits> limits = HostLimitsWire::decode(entry.value(QStringLiteral("limits")));
    if (!limits)
        return;
    // Every id is a mirror with its own queue thread and a meter the window rebuilds with
    // all the others: a host naming ids without end froze the window. A host of a newer
    // build names a few this build does not know; its own agents always get theirs.
    const QString id = agent.toString();
    if (!m_limitsServices.count(id) && !isOwnAgent(id)
        && std::count_if(m_limitsServices.begin(), m_limitsServices.end(),
                         [](const auto &mirror) { return !isOwnAgent(mirror.first); })
               >= maxUnknownLimitAgents)
        return;
    const QJsonValue observed = entry.value(QStringLiteral("observed_at"));
    std::optional<LimitsTime> observedAt;
    if (const std::optional<double> seconds = HostProtocol::seconds(observed))
        observedAt = LimitsClock::fromSecondsSinceEpoch(*seconds);
    limitsService(id)->adoptExternalLimits(*limits, observedAt, limits->stale);
}

QList<QRVNUsageAgentSpec> HostProjectLink::usageSpecs() const
{
    QStringList order;
    for (const AgentRegistry::ProviderRef &provider : AgentRegistry::all())
        order << provider->id();
    const auto position = [&order](const QString &id) {
        const qsizetype at = order.indexOf(id);
        return at < 0 ? std::numeric_limits<qsizetype>::max() : at;
    };
    QStringList ids;
    for (const auto &[id, mirror] : m_limitsServices)
        ids << id;
    std::stable_sort(ids.begin(), ids.end(), [&position](const QString &a, const QString &b) {
        const qsizetype pa = position(a), pb = position(b);
        return pa != pb ? pa < pb : a < b;
    });
    QList<QRVNUsageAgentSpec> specs;
    for (const QString &id : std::as_const(ids)) {
        const AgentRegistry::ProviderRef provider = AgentRegistry::provider(id);
        specs.append({provider->shortName(), id, provider->accentColor(), m_limitsServices.at(id)});
    }
    return specs;
}
