#pragma once
// What the windowed application shows that the host must mirror to its clients: each
// agent account's latest usage limits ("limits.get", "limits.updated") and the sessions
// stalled on a login with the sign-in link on their screen ("session.auth"). One per
// host runtime; main thread only.

#include "Agent/Limits/AgentLimits.h"
#include "Host/HostError.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <map>
#include <optional>

class AgentLimitsService;
class HostRuntime;
class Session;

class HostParityState : public QObject
{
public:
    struct AccountLimits
    {
        AgentLimits limits;
        QDateTime observedAt;
    };
    using Seed = std::function<std::map<QString, AgentLimits>()>;

    explicit HostParityState(HostRuntime &runtime);
    ~HostParityState() override;

    // Latest limits per account (agent id); never pruned.
    std::map<QString, AccountLimits> accountLimits;
    // Where "limits.get" finds accounts no session has reported yet.
    Seed seedLimits;
    // The auth-stall state last seen per session.
    QHash<QUuid, bool> lastStalled;
    // Sessions whose screen scan is queued.
    QSet<QUuid> scanScheduled;

    // The login link on each session's screen, for the whole process.
    static QHash<QUuid, QString> &loginURLs();

    // The account records for "limits.get", by agent id.
    QJsonArray limitsList() const;
    static QJsonObject limitsFields(const QString &agent, const AccountLimits &record);
    // The limits, context and login keys of a session's record.
    static QJsonObject sessionFields(const Session &session);
    // Accounts of these services that hold limits, as "claude" and "codex".
    static std::map<QString, AgentLimits> seedFrom(const AgentLimitsService *claude, const AgentLimitsService *codex);

    // "limits.get"; none for any other operation.
    std::optional<HostAnswer> handle(const QString &op, const QJsonObject &args);

    // Every output chunk of every session: a scan is queued when the output may show or
    // hide a login link.
    void noteOutput(const QUuid &id, const QByteArray &bytes);
    void scanNow(Session *session);
    // The session left its project.
    void forget(const QUuid &id);
    static bool containsHTTP(const QByteArray &bytes);

    // Milliseconds between output that calls for a scan and the scan.
    static constexpr int scanDelayMs = 300;

private:
    QList<Session *> namedSessions(const void *object, const QVariantMap &userInfo) const;
    void noteUsage(Session *session);
    void noteStall(Session *session);
    void emitAuth(Session *session);

    QPointer<HostRuntime> m_runtime;
    QList<quint64> m_observers;
};

// Finds the sign-in link an agent printed on its screen.
namespace HostLoginURL {
// The last https link on the screen that looks like a login (joined across full-width
// lines); without a stall only when the screen also speaks of logging in.
std::optional<QString> extract(const QStringList &lines, int cols, bool stalled);
}
