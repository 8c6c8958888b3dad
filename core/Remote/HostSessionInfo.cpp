/*
 * Turns the JSON a host sends about one session into a HostSessionInfo, and translates roles and
 * ids between the wire's text and local types. fromJson is strict about the id alone: without an
 * object holding a readable one there is no value, since nothing could be matched to it. Small
 * readers that check the JSON type first fill the other fields. roleRawValue holds the one table
 * of role names; the reverse lookup and the hash both go through it. The functions share no state
 * and depend on their arguments alone.
 */
#include "Remote/HostSessionInfo.h"

#include "Host/HostProtocol.h"
#include "Host/HostLimitsWire.h"

#include <QHashFunctions>
#include <QJsonObject>

#include <cmath>

namespace {
bool flag(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // A number or a text such as "true" reads as false; the value isn't converted.
    return value.isBool() && value.toBool();
}

std::optional<double> number(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // Keeps a reported 0 apart from no report at all, which a plain default would merge.
    return value.isDouble() ? std::optional<double>(value.toDouble()) : std::nullopt;
}

std::optional<QUuid> uuid(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QUuid id = QUuid::fromString(value.toString());
    // Only the bare 8-4-4-4-12 form (36 characters) counts; braces are not the wire's.
    if (id.isNull() || value.toString().size() != 36)
        return std::nullopt;
    return id;
}
}

QString HostSessionInfo::roleRawValue(Role role)
{
    // Without a default label, a compiler with switch warnings on can point out a role that has no
    // text yet.
    switch (role) {
    case Role::crown:
        return QStringLiteral("crown");
    case Role::worker:
        return QStringLiteral("worker");
    case Role::duty:
        return QStringLiteral("duty");
    case Role::plain:
        return QStringLiteral("plain");
    case Role::shell:
        return QStringLiteral("shell");
    }
    return {};
}

std::optional<HostSessionInfo::Role> HostSessionInfo::roleFromRawValue(const QString &raw)
{
    // This list is kept by hand: a role missing from it could be written but not read back, and
    // fromJson would make it plain.
    for (Role role : {Role::crown, Role::worker, Role::duty, Role::plain, Role::shell}) {
        if (roleRawValue(role) == raw)
            return role;
    }
    return std::nullopt;
}

SessionRole HostSessionInfo::localRole(Role role)
{
    switch (role) {
    case Role::crown:
        return SessionRole::orchestrator;
    case Role::duty:
        return SessionRole::duty;
    default:
        return SessionRole::plain;
    }
}

QString HostSessionInfo::wireID(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<HostSessionInfo> HostSessionInfo::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const std::optional<QUuid> id = uuid(object.value(QStringLiteral("id")));
    if (!id)
        return std::nullopt;
    HostSessionInfo info;
    info.id = *id;
    info.project = HostProtocol::text(object, "project");
    info.name = HostProtocol::text(object, "name", QStringLiteral("session"));
    info.role = roleFromRawValue(HostProtocol::text(object, "role")).value_or(Role::plain);
    info.agent = HostProtocol::text(object, "agent");
    // Falls back on info.agent, so the agent must be read before this line.
    info.agentName = HostProtocol::text(object, "agent_name", info.agent);
    info.model = HostProtocol::text(object, "model");
    info.state = sessionStateFromRawValue(HostProtocol::text(object, "state")).value_or(SessionState::idle);
    info.parent = uuid(object.value(QStringLiteral("parent")));
    info.worktree = HostProtocol::optionalText(object, "worktree");
    info.branch = HostProtocol::optionalText(object, "branch");
    info.hidden = flag(object, "hidden");
    info.attention = flag(object, "attention");
    info.authStalled = flag(object, "auth_stalled");
    info.unrelayedNotice = flag(object, "unrelayed_notice");
    // Keeps the low 32 bits and reads them as signed, so both spellings of a negative code agree:
    // 4294967295 and -1 each give 0xffffffff, which is -1.
    if (const std::optional<qint64> code = HostProtocol::integer(object.value(QStringLiteral("exit_code"))))
        info.exitCode = qint32(quint32(quint64(*code) & 0xffffffffu));
    info.effort = HostProtocol::optionalText(object, "effort");
    info.contextPercent = number(object, "context_percent");
    info.costUSD = number(object, "cost_usd");
    info.agentSessionID = HostProtocol::optionalText(object, "agent_session_id");
    info.cols = HostProtocol::integer(object.value(QStringLiteral("cols")));
    info.rows = HostProtocol::integer(object.value(QStringLiteral("rows")));
    info.limits = HostLimitsWire::decode(object.value(QStringLiteral("limits")));
    info.contextTokens = HostProtocol::integer(object.value(QStringLiteral("context_tokens")));
    info.contextWindow = HostProtocol::integer(object.value(QStringLiteral("context_window")));
    info.loginURL = HostProtocol::optionalText(object, "login_url");
    return info;
}

size_t qHash(HostSessionInfo::Role role, size_t seed)
{
    return qHash(HostSessionInfo::roleRawValue(role), seed);
}
