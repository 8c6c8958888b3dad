#pragma once
// The crown restarts of the host's projects, by the crown they replace: those under way
// and those ended (a new restart of the same crown takes the old one's place). Also the
// crown operations of the host protocol that read them or a project's crown history.

#include "Agent/Providers/AgentRegistry.h"
#include "CrownSessionHistory.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QUuid>

#include <functional>

class HostCrownRestart;
class HostRuntime;

class HostCrownRestarts : public QObject
{
    Q_OBJECT
public:
    explicit HostCrownRestarts(QObject *parent = nullptr);

    // The past crown conversations of a project; off the main thread. Tests replace it.
    std::function<QList<CrownSessionEntry>(const AgentProvider &agent, const QString &projectPath)> historyBuilder;

    // "crown.history", "crown.restart", "crown.restart.commit", "crown.restart.cancel"
    // and "crown.restarts".
    static void addOperations(HostRuntime &runtime);
    static QJsonObject historyEntryInfo(const CrownSessionEntry &entry);

    HostCrownRestart *restart(const QUuid &crown) const { return m_restarts.value(crown); }
    // Replaces (and deletes) any earlier restart of the same crown.
    void store(HostCrownRestart *restart);
    QList<HostCrownRestart *> all() const { return m_restarts.values(); }

private:
    QHash<QUuid, HostCrownRestart *> m_restarts; // children
};
