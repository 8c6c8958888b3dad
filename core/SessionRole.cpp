#include "SessionRole.h"

QString sessionRoleRawValue(SessionRole role)
{
    switch (role) {
    case SessionRole::plain:
        return QStringLiteral("plain");
    case SessionRole::orchestrator:
        return QStringLiteral("orchestrator");
    case SessionRole::duty:
        return QStringLiteral("duty");
    }
    return {};
}

std::optional<SessionRole> sessionRoleFromRawValue(const QString &raw)
{
    for (SessionRole role : {SessionRole::plain, SessionRole::orchestrator, SessionRole::duty}) {
        if (sessionRoleRawValue(role) == raw)
            return role;
    }
    return std::nullopt;
}
