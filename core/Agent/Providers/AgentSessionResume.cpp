/*
 * Turns a saved conversation id into the arguments of the next launch. The id's form is checked
 * first, then the probe and the log lookup are consulted, and a running conversation wins over a
 * resumable log. An id of the right form that leads to neither is logged as lost; a missing or
 * refused id gives the empty plan without that event.
 */
#include "Agent/Providers/AgentSessionResume.h"

#include "Agent/Providers/AgentProvider.h"
#include "Diagnostics/Diag.h"

AgentSessionResume::AgentSessionResume(QMap<QString, QString> logRoots,
                                       LiveSessionProbe liveSessionProbe)
    : m_logRoots(std::move(logRoots)), m_liveSessionProbe(std::move(liveSessionProbe))
{
    // Calling an empty std::function throws, and both launchPlan and liveSessionIDs call the probe
    // without testing it.
    if (!m_liveSessionProbe)
        m_liveSessionProbe = [](const AgentProvider &agent) { return agent.liveSessionIDs(); };
}

AgentSessionResume::LaunchPlan AgentSessionResume::launchPlan(
    const AgentProvider &agent, const std::optional<QString> &sessionID,
    const std::optional<QString> &transcriptPath, const QString &workingDirectory) const
{
    if (!sessionID || sessionID->isEmpty())
        return {};
    // A saved id of another form must reach neither the probe, the log lookup nor argv.
    if (!agent.acceptedConversationID(*sessionID, QStringLiteral("restore")))
        return {};
    const QStringList attach = agent.attachArguments();
    std::optional<QSet<QString>> live;
    // The probe may start a process and block, so a tool that cannot attach is not asked.
    if (!attach.isEmpty())
        live = m_liveSessionProbe(agent);
    const QString logRoot = m_logRoots.value(agent.id(), agent.sessionLogRoot());
    const bool resumable = agent.hasResumableLog(*sessionID, transcriptPath, workingDirectory, logRoot);
    // An absent answer means unknown, not running, and falls through to the log.
    if (!attach.isEmpty() && live && live->contains(*sessionID)) {
        // The attach arguments do not carry the id, so the banner shows its first eight
        // characters: "3f2a9c1e-77b0" appears as "3f2a9c1e".
        return {attach, QStringLiteral("Session ") + sessionID->left(8)
                            + QStringLiteral(" is still running in the background")
                            + QStringLiteral(" \u2014 pick it below to attach.")};
    }
    if (resumable)
        return {agent.resumeArguments(*sessionID), std::nullopt};
    Diag::log(DiagLevel::warning, QStringLiteral("session_resume_lost"), QStringLiteral("Restore"),
              QStringLiteral("saved conversation not found \u2014 session restarts fresh"),
              {{QStringLiteral("agent"), agent.id()}, {QStringLiteral("agent_session"), *sessionID}});
    return {};
}
