#pragma once
// Which agent tools are installed for the owner and which version each reports: one
// login-shell run for all agents, each answering between marker lines. Blocks its
// calling thread for up to 6 s (plus the runner's stop), so never run it on the main one.

#include "ProcessRunner.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AgentProvider;

namespace AgentVersionProbe {
struct Outcome
{
    bool installed = false;
    std::optional<QString> version; // only when installed
    bool operator==(const Outcome &) const = default;
};
// agent id -> outcome; an agent missing here was not answered for.
using Outcomes = QMap<QString, Outcome>;
using Agents = QList<std::shared_ptr<const AgentProvider>>;
using Overrides = std::function<std::optional<QString>(const QString &agentID)>;
using RunShell = std::function<ProcessRunner::Result(const QString &script,
                                                     const ProcessRunner::Environment &extraEnv)>;

// Empty overrides read the owner's executable settings; an empty runShell runs the real
// login shell with a 6 s limit.
Outcomes probeAll(const Agents &agents, const Overrides &overrides = {}, const RunShell &runShell = {});
Outcomes parse(const QString &output, const QSet<QString> &knownAgentIDs);

// "QRVN_OVERRIDE_" + the id upper-cased, every non-alphanumeric character as "_".
QString envKey(const QString &agentID);
// The script block that answers for one agent.
QString block(const QString &agentID, const QString &envKey, const QString &command);
bool looksLikeVersion(const QString &text);
ProcessRunner::Result defaultRunShell(const QString &script, const ProcessRunner::Environment &extraEnv,
                                      double timeoutSeconds = 6.0);
}
