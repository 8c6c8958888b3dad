#pragma once
// A saved ssh host: the owner's label, the address, port, user and key file, and where the
// application lives on that machine. Knows the pieces of an ssh line that come from the
// entry and whether the entry may reach an ssh line at all.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

struct RemoteHost
{
    QUuid id;
    QString name;
    QString host;
    // None when the owner left it empty: ssh's own configuration (a Port of the owner's
    // ~/.ssh/config for an alias, else 22) decides. Stored as 0 then.
    std::optional<qint64> port;
    QString user;
    QString identityFile;
    std::optional<QString> hostAppPath;

    // This machine's own entry: host mode running here.
    static QUuid localHostID();

    // "user@host", or the host alone when the user is blank; both trimmed.
    QString sshTarget() const;
    // The key path with a leading "~" resolved against `home`; none when blank.
    std::optional<QString> expandedIdentityFile(const QString &home) const;
    // "-o StrictHostKeyChecking=yes", no RemoteCommand or LocalCommand of the owner's
    // configuration, the connection-sharing options (with keepalive) when `controlDir` is
    // given, "-p PORT" when the entry sets a port, and "-i KEY -o IdentitiesOnly=yes" when
    // a key is named.
    QStringList sshConnectionOptions(const QString &home, const std::optional<QString> &controlDir = std::nullopt) const;
    // The first reason the entry must not reach an ssh line, in the owner's words.
    std::optional<QString> validationError() const;
    // The application's data folder on the host: the entry's own path, else the default.
    QString effectiveHostAppPath() const;

    QJsonObject toJson() const;
    // None when one of the six required keys is missing or of the wrong type.
    static std::optional<RemoteHost> fromJson(const QJsonValue &value);

    bool operator==(const RemoteHost &other) const = default;
};
