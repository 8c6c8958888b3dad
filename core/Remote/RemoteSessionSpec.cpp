#include "Remote/RemoteSessionSpec.h"

RemoteSessionSpec RemoteSessionSpec::make(const QRVNRemoteSessionDialog::Choice &choice, const QUuid &id)
{
    const QString name = choice.host.name.trimmed();
    return RemoteSessionSpec{choice.host.id,
                             name.isEmpty() ? choice.host.host : name,
                             choice.directory,
                             choice.agentID,
                             choice.agentCommand,
                             QStringLiteral("quorvane-") + id.toString(QUuid::WithoutBraces).toLower()};
}

QJsonObject RemoteSessionSpec::toJson() const
{
    return {{QStringLiteral("hostID"), hostID.toString(QUuid::WithoutBraces).toUpper()},
            {QStringLiteral("hostName"), hostName},
            {QStringLiteral("directory"), directory},
            {QStringLiteral("agentID"), agentID},
            {QStringLiteral("agentCommand"), agentCommand},
            {QStringLiteral("tmuxSession"), tmuxSession}};
}

std::optional<RemoteSessionSpec> RemoteSessionSpec::fromJson(const QJsonObject &object)
{
    const QStringList keys{QStringLiteral("hostID"),  QStringLiteral("hostName"),     QStringLiteral("directory"),
                           QStringLiteral("agentID"), QStringLiteral("agentCommand"), QStringLiteral("tmuxSession")};
    for (const QString &key : keys) {
        if (!object.value(key).isString())
            return std::nullopt;
    }
    const QUuid hostID = QUuid::fromString(object.value(keys[0]).toString());
    if (hostID.isNull())
        return std::nullopt;
    return RemoteSessionSpec{hostID,
                             object.value(keys[1]).toString(),
                             object.value(keys[2]).toString(),
                             object.value(keys[3]).toString(),
                             object.value(keys[4]).toString(),
                             object.value(keys[5]).toString()};
}
