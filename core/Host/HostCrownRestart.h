#pragma once
// One restart of a live crown on the host, driven by a remote owner: the old crown's
// transcript is digested, the wrap-up prompt typed in, the handoff brief watched until the
// crown has rewritten it and gone quiet, and on the owner's word the crown is replaced by a
// new one that inherits its workers. Every change of phase or status is sent to the
// clients. Main thread only; lives in memory only.

#include "Host/HostError.h"
#include "RestartCrown.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class AgentProvider;
class QTimer;
class Session;
class SessionManager;

class HostCrownRestart : public QObject
{
    Q_OBJECT
public:
    enum class Phase { preparing, waiting, stalled, ready, crownGone, done, cancelled, failed };

    // How often the brief is looked at, and how long the crown may take before the owner
    // is told it is silent. Tests shorten both.
    struct Timing
    {
        int pollMs = 3000;
        double stallSeconds = 900;
    };
    static Timing &timing();

    HostCrownRestart(const RestartCrown::Plan &plan, const QString &project, SessionManager *manager,
                     std::shared_ptr<const AgentProvider> agent, std::function<void(const QJsonObject &)> emit,
                     QObject *parent = nullptr);
    ~HostCrownRestart() override;

    static QString phaseRawValue(Phase phase);
    static bool isTerminal(Phase phase);

    QJsonObject info() const;
    Phase phase() const { return m_phase; }
    const RestartCrown::Plan &plan() const { return m_plan; }
    QString project() const { return m_project; }

    void start();
    // Accepted once the wrap-up was typed and until the restart ended.
    std::optional<HostError> commit();
    void cancel();

private:
    void sendWrapUp(const std::optional<QString> &recapMarkdown);
    void poll();
    void review(Phase phase, const QString &status);
    void finish(Phase phase, const QString &status);
    void publish();
    void stopTimer();
    Session *crown() const;

    const RestartCrown::Plan m_plan;
    const QString m_project;
    Phase m_phase = Phase::preparing;
    QString m_status;
    std::optional<QString> m_brief;
    std::optional<QDateTime> m_baseline;
    QDateTime m_startedAt;
    int m_idlePolls = 0;
    // The wrap-up's ticket while the crown's send queue still holds it.
    std::optional<qint64> m_heldWrapUp;
    QTimer *m_timer = nullptr;
    QPointer<SessionManager> m_sessionManager;
    std::shared_ptr<const AgentProvider> m_agent;
    std::function<void(const QJsonObject &)> m_emit;
};
