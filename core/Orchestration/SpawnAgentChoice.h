#pragma once
// Which agent runs a spawned worker and on which model or reasoning effort: the owner's
// primary agent unless its account is used up and another agent can take the work, or
// the agent the crown named; the model from the crown, the owner's tier override or the
// agent's tier default. Pure logic apart from the user defaults and the model catalog.

#include "Agent/Limits/AgentLimits.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class ModelCatalog;
class UserDefaults;

namespace SpawnAgentChoice {

struct Availability
{
    bool installed = false;
    bool loggedIn = false;
    std::optional<AgentLimits> limits;
    bool operator==(const Availability &) const = default;
};

struct AgentReason
{
    enum class Kind { fallback, primaryDespiteSpent, explicitChoice, primary };
    Kind kind = Kind::primary;
    QString from;        // fallback only: the primary that was passed over
    QString spentWindow; // fallback and primaryDespiteSpent: "5-hour" or "weekly"

    static AgentReason fallback(const QString &from, const QString &window) { return {Kind::fallback, from, window}; }
    static AgentReason primaryDespiteSpent(const QString &window) { return {Kind::primaryDespiteSpent, {}, window}; }
    static AgentReason explicitChoice() { return {Kind::explicitChoice, {}, {}}; }
    static AgentReason primary() { return {Kind::primary, {}, {}}; }
    // "fallback", "primary_despite_spent", "explicit", "primary".
    QString wireName() const;
    bool operator==(const AgentReason &) const = default;
};

struct ModelSelection
{
    enum class Kind { model, reasoningEffort, none };
    Kind kind = Kind::none;
    QString value; // the model id or the effort; empty for none

    static ModelSelection model(const QString &id) { return {Kind::model, id}; }
    static ModelSelection reasoningEffort(const QString &effort) { return {Kind::reasoningEffort, effort}; }
    static ModelSelection none() { return {Kind::none, {}}; }
    bool operator==(const ModelSelection &) const = default;
};

struct Resolution
{
    QString agentID;
    ModelSelection selection;
    AgentReason agentReason;
    std::optional<QString> tierNote;
    bool operator==(const Resolution &) const = default;
};

// Absent: unknown (no limits, stale limits, or neither the five-hour nor the weekly window).
std::optional<bool> isSpent(const std::optional<AgentLimits> &limits);
std::optional<QString> spentWindowName(const std::optional<AgentLimits> &limits);

// Throws OrchestrationError::badArgs for an agent that is not a candidate.
std::pair<QString, AgentReason> chooseAgent(const std::optional<QString> &requestedAgent, const QString &primary,
                                            bool autoFallback, const QMap<QString, Availability> &availability,
                                            const QStringList &candidates);

// Throws OrchestrationError::badArgs for an invalid model, tier or tier override.
std::pair<ModelSelection, std::optional<QString>> resolveSelection(const std::optional<QString> &model,
                                                                   const std::optional<QString> &tier,
                                                                   const QString &agentID,
                                                                   const UserDefaults &defaults,
                                                                   const ModelCatalog &catalog);

// The reply's one-line "selection".
QString summary(const Resolution &resolution);
}
