#pragma once
// One session of a host as the host describes it in its replies and events. A plain value:
// built from one decoded JSON value, compared field by field. Every key but "id" falls back
// when missing or of another JSON type.

#include "Agent/Limits/AgentLimits.h"
#include "SessionRole.h"
#include "SessionState.h"

#include <QJsonValue>
#include <QString>
#include <QUuid>

#include <optional>

struct HostSessionInfo
{
    enum class Role { crown, worker, duty, plain, shell };

    QUuid id;
    QString project;
    QString name = QStringLiteral("session");
    Role role = Role::plain;
    QString agent;
    QString agentName;
    QString model;
    SessionState state = SessionState::idle;
    std::optional<QUuid> parent;
    std::optional<QString> worktree;
    std::optional<QString> branch;
    bool hidden = false;
    bool attention = false;
    bool authStalled = false;
    bool unrelayedNotice = false;
    std::optional<qint32> exitCode;
    std::optional<QString> effort;
    std::optional<double> contextPercent;
    std::optional<double> costUSD;
    std::optional<QString> agentSessionID;
    std::optional<qint64> cols;
    std::optional<qint64> rows;
    std::optional<AgentLimits> limits;
    std::optional<qint64> contextTokens;
    std::optional<qint64> contextWindow;
    std::optional<QString> loginURL;

    bool operator==(const HostSessionInfo &) const = default;

    static QString roleRawValue(Role role);
    static std::optional<Role> roleFromRawValue(const QString &raw);
    // The local tab's part: a crown leads, the duty watcher keeps its own; the rest are plain.
    static SessionRole localRole(Role role);
    static std::optional<HostSessionInfo> fromJson(const QJsonValue &value);

    // The id as hosts are sent it: canonical, upper-case, without braces.
    static QString wireID(const QUuid &id);
};

size_t qHash(HostSessionInfo::Role role, size_t seed = 0);
