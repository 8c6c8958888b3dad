/*
 * Picks the agent for a new worker, then the model or reasoning effort it is launched with, and
 * words both decisions for the reply. chooseAgent has to come first, because resolveSelection
 * looks up tier overrides and defaults under the agent id it is given. Input that names something
 * invalid leaves as an OrchestrationError, while a tier that cannot be honoured for the agent
 * gives no selection and a note instead. Nothing is remembered here between calls.
 */
#include "Orchestration/SpawnAgentChoice.h"

#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Orchestration/OrchTrace.h"
#include "Orchestration/OrchestrationError.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/OrchestratorConfig.h"
#include "Platform/SystemLog.h"

namespace {
// A window counts as used up a little before 100: 99.5 is spent, 99.4 is not.
constexpr double kSpentPercent = 99.5;

// A window that was not reported is not at its limit, so callers can test both windows without
// asking which one is there.
bool atLimit(const std::optional<LimitWindow> &window)
{
    return window && window->usedPercent >= kSpentPercent;
}

// Absent, empty and all-blank text become the same empty string, so an argument of spaces counts
// as not given.
QString trimmedOrEmpty(const std::optional<QString> &text)
{
    return text ? text->trimmed() : QString();
}
}

QString SpawnAgentChoice::AgentReason::wireName() const
{
    // Kind::primary leaves the switch for the last return, so every path ends in a name.
    switch (kind) {
    case Kind::fallback: return QStringLiteral("fallback");
    case Kind::primaryDespiteSpent: return QStringLiteral("primary_despite_spent");
    case Kind::explicitChoice: return QStringLiteral("explicit");
    case Kind::primary: break;
    }
    return QStringLiteral("primary");
}

std::optional<bool> SpawnAgentChoice::isSpent(const std::optional<AgentLimits> &limits)
{
    // The per-model weekly windows never decide: a spent Opus week leaves the account usable.
    if (!limits || limits->stale || (!limits->fiveHour && !limits->weekly))
        return std::nullopt;
    // One reported window is enough for an answer: five-hour at 100 with no weekly gives true,
    // five-hour at 20 with no weekly gives false.
    return atLimit(limits->fiveHour) || atLimit(limits->weekly);
}

std::optional<QString> SpawnAgentChoice::spentWindowName(const std::optional<AgentLimits> &limits)
{
    // Comparing the optional with true turns away both "not spent" and "unknown". Past this line
    // limits is known to hold a value, which the dereference below needs.
    if (isSpent(limits) != true)
        return std::nullopt;
    // When both windows are at their limit, the five-hour one is named.
    if (atLimit(limits->fiveHour))
        return QStringLiteral("5-hour");
    return QStringLiteral("weekly");
}

// A named agent wins, then the primary, then a fallback. With candidates a and b, primary a at 100
// in its five-hour window and b installed, logged in and at 40, the result is b with the reason
// fallback from a, "5-hour".
std::pair<QString, SpawnAgentChoice::AgentReason>
SpawnAgentChoice::chooseAgent(const std::optional<QString> &requestedAgent, const QString &primary,
                              bool autoFallback, const QMap<QString, Availability> &availability,
                              const QStringList &candidates)
{
    const QString requested = trimmedOrEmpty(requestedAgent);
    if (!requested.isEmpty()) {
        if (!candidates.contains(requested))
            throw OrchestrationError::badArgs(QStringLiteral("'agent' must be one of ")
                                              + candidates.join(QLatin1Char('|')));
        // An agent asked for by name is taken whatever its limits, and even with automatic
        // fallback off.
        return {requested, AgentReason::explicitChoice()};
    }

    // A primary that is not a candidate gives way to the first candidate, and the reason still
    // reads primary. With no candidates at all the configured id is kept as it is.
    QString effective = primary;
    if (!candidates.contains(primary) && !candidates.isEmpty())
        effective = candidates.first();
    if (!autoFallback)
        return {effective, AgentReason::primary()};

    // An agent without an availability entry is treated like one with unknown limits: not spent,
    // so it keeps the work.
    const auto own = availability.constFind(effective);
    const std::optional<QString> spent =
        spentWindowName(own == availability.cend() ? std::nullopt : own->limits);
    if (!spent)
        return {effective, AgentReason::primary()};

    // The order of the candidates is the order of preference: the first usable one is taken, not
    // the least used.
    for (const QString &candidate : candidates) {
        const auto it = availability.constFind(candidate);
        if (candidate == effective || it == availability.cend())
            continue;
        // Unknown limits do not rule a candidate out; only a known spent window does.
        if (it->installed && it->loggedIn && isSpent(it->limits) != true)
            return {candidate, AgentReason::fallback(effective, *spent)};
    }
    return {effective, AgentReason::primaryDespiteSpent(*spent)};
}

// The first source that yields something wins: the named model, the owner's override for the tier,
// the agent's default model, its default effort, then nothing. A named model returns before the
// tier is even read, so a wrong tier beside it raises no error.
std::pair<SpawnAgentChoice::ModelSelection, std::optional<QString>>
SpawnAgentChoice::resolveSelection(const std::optional<QString> &model, const std::optional<QString> &tier,
                                   const QString &agentID, const UserDefaults &defaults,
                                   const ModelCatalog &catalog)
{
    const QString requestedModel = trimmedOrEmpty(model);
    if (!requestedModel.isEmpty()) {
        const std::optional<QString> valid = OrchestrationService::validatedModel(requestedModel);
        if (!valid)
            throw OrchestrationError::badArgs(QStringLiteral("'model' value '") + requestedModel
                                              + QStringLiteral("' is not a valid model id"));
        return {ModelSelection::model(*valid), std::nullopt};
    }

    const QString t = trimmedOrEmpty(tier);
    if (t.isEmpty())
        return {ModelSelection::none(), std::nullopt};
    if (!OrchestratorConfig::tierNames().contains(t))
        throw OrchestrationError::badArgs(QStringLiteral("'tier' must be one of light|standard|heavy"));

    // Used for the override and the default alike. The error names the tier, since the caller
    // never wrote the model id that failed.
    auto checked = [&t](const QString &id) {
        const std::optional<QString> valid = OrchestrationService::validatedModel(id);
        if (!valid)
            throw OrchestrationError::badArgs(QStringLiteral("tier '") + t + QStringLiteral("' maps to an invalid model id '")
                                              + id + QLatin1Char('\''));
        return *valid;
    };

    // An override is checked for its form but not against the catalog, so an unlisted id is still
    // launched and leaves no note.
    if (const std::optional<QString> override = OrchestratorConfig::modelOverride(t, agentID, defaults))
        return {ModelSelection::model(checked(*override)), std::nullopt};

    // An agent or tier missing from the table yields an empty string, which leads on to the
    // efforts below.
    const QString mapped = OrchestratorConfig::defaultTierModels().value(agentID).value(t);
    if (!mapped.isEmpty()) {
        const QString id = checked(mapped);
        // The provider is dereferenced unchecked, so agentID must be a registered agent here.
        if (catalog.containsModel(id, *AgentRegistry::provider(agentID)))
            return {ModelSelection::model(id), std::nullopt};
        const QString note = QStringLiteral("tier '") + t + QStringLiteral("' maps to '") + id
                             + QStringLiteral("', which is not in ") + agentID
                             + QStringLiteral("'s model catalog; launched on its own default");
        SystemLog::write(SystemLog::Level::Warning, QStringLiteral("ModelCatalog"),
                         QStringLiteral("[ModelCatalog] ") + note);
        OrchTrace::log(note);
        return {ModelSelection::none(), note};
    }

    // Reached only when the agent has no default model for this tier, so a model mapping takes
    // precedence over an effort mapping.
    const QString effort = OrchestratorConfig::defaultTierEfforts().value(agentID).value(t);
    if (!effort.isEmpty())
        return {ModelSelection::reasoningEffort(effort), std::nullopt};

    return {ModelSelection::none(), QStringLiteral("tier '") + t + QStringLiteral("' has no mapping for ") + agentID
                                        + QStringLiteral("; launched on its own default")};
}

// Joins agent, reason, selection and any note with spaces, for example "b (fallback: a's 5-hour
// limit is used up) · default model".
QString SpawnAgentChoice::summary(const Resolution &r)
{
    QString reason;
    switch (r.agentReason.kind) {
    case AgentReason::Kind::explicitChoice: reason = QStringLiteral("(asked for by name)"); break;
    case AgentReason::Kind::primary: reason = QStringLiteral("(the primary agent)"); break;
    case AgentReason::Kind::primaryDespiteSpent:
        reason = QStringLiteral("(the primary agent, and its ") + r.agentReason.spentWindow
                 + QStringLiteral(" limit is used up \u2014 no other agent is installed and logged in)");
        break;
    case AgentReason::Kind::fallback:
        reason = QStringLiteral("(fallback: ") + r.agentReason.from + QStringLiteral("'s ") + r.agentReason.spentWindow
                 + QStringLiteral(" limit is used up)");
        break;
    }
    QString selection;
    switch (r.selection.kind) {
    case ModelSelection::Kind::model: selection = QStringLiteral("\u00B7 model ") + r.selection.value; break;
    case ModelSelection::Kind::reasoningEffort:
        selection = QStringLiteral("\u00B7 reasoning effort ") + r.selection.value;
        break;
    case ModelSelection::Kind::none: selection = QStringLiteral("\u00B7 default model"); break;
    }
    QStringList parts{r.agentID, reason, selection};
    if (r.tierNote)
        parts << QLatin1Char('(') + *r.tierNote + QLatin1Char(')');
    return parts.join(QLatin1Char(' '));
}
