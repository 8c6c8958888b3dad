#pragma once
// Decides how a saved agent tab starts again: attach to its conversation when it still
// runs elsewhere, resume it when its log still exists, or start fresh (and record that
// the conversation was lost).

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class AgentProvider;

class AgentSessionResume
{
public:
    struct LaunchPlan
    {
        QStringList arguments; // empty for a fresh start
        std::optional<QString> banner;
        bool operator==(const LaunchPlan &other) const = default;
    };
    using LiveSessionProbe = std::function<std::optional<QSet<QString>>(const AgentProvider &)>;

    // logRoots: per agent id, a folder replacing the provider's sessionLogRoot. The
    // default probe is the provider's own liveSessionIDs().
    explicit AgentSessionResume(QMap<QString, QString> logRoots = {},
                                LiveSessionProbe liveSessionProbe = {});

    LaunchPlan launchPlan(const AgentProvider &agent, const std::optional<QString> &sessionID,
                          const std::optional<QString> &transcriptPath,
                          const QString &workingDirectory) const;
    // The conversation ids the agent reports as running now (the probe's answer).
    std::optional<QSet<QString>> liveSessionIDs(const AgentProvider &agent) const { return m_liveSessionProbe(agent); }

private:
    QMap<QString, QString> m_logRoots;
    LiveSessionProbe m_liveSessionProbe;
};
