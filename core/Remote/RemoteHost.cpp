#include "Remote/RemoteHost.h"

#include "Agent/Catalog/ModelIdentifierRules.h"
#include "ProductIdentity.h"

#include <QJsonValue>

namespace {
// Spaces and tabs only: a line break in a field is kept and then refused by validation.

bool hasWhiteSpace(const QString &text)
{
    for (const QChar c : text) {
        if (c.isSpace())
            return true;
    }
    return false;
}
}

QUuid RemoteHost::localHostID()
{
    static const QUuid id(QStringLiteral("10CA1000-0000-4000-8000-000000000001"));
    return id;
}

QString RemoteHost::sshTarget() const
{
    const QString trimmedUser = ModelIdentifierRules::trimSpacesAndTabs(user);
    const QString trimmedHost = ModelIdentifierRules::trimSpacesAndTabs(host);
    return trimmedUser.isEmpty() ? trimmedHost : trimmedUser + QLatin1Char('@') + trimmedHost;
}

std::optional<QString> RemoteHost::expandedIdentityFile(const QString &home) const
{
    const QString path = ModelIdentifierRules::trimSpacesAndTabs(identityFile);
    if (path.isEmpty())
        return std::nullopt;
    if (path == QLatin1String("~"))
        return home;
    if (path.startsWith(QLatin1String("~/"))) {
        QString base = home;
        while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
            base.chop(1);
        QString rest = path.mid(2);
        while (rest.endsWith(QLatin1Char('/')))
            rest.chop(1);
        if (rest.isEmpty())
            return base;
        return base == QLatin1String("/") ? QString(base + rest) : QString(base + QLatin1Char('/') + rest);
    }
    return path;
}

QStringList RemoteHost::sshConnectionOptions(const QString &home, const std::optional<QString> &controlDir) const
{
    // Strict checking: a host whose key is not yet trusted is refused, and the owner sees
    // its fingerprint before it is added; a changed key is always refused.
    QStringList options{QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=yes")};
    // Every line carries its own command and reads what comes back: a RemoteCommand that
    // the owner's ssh_config sets for the host makes ssh refuse any command line ("Cannot
    // execute command-line and remote command"), and a LocalCommand prints into the answer.
    options << QStringLiteral("-o") << QStringLiteral("RemoteCommand=none") << QStringLiteral("-o")
            << QStringLiteral("PermitLocalCommand=no");
    if (controlDir) {
        // Only the shared connection's own keepalive notices a host that stopped
        // answering; the lines riding it wait on it for ever. Whichever line opens it (a
        // check without keepalive of its own, say) must give it one.
        options << QStringLiteral("-o") << QStringLiteral("ControlMaster=auto") << QStringLiteral("-o")
                << QStringLiteral("ControlPath=") + *controlDir + QStringLiteral("/ssh-%C") << QStringLiteral("-o")
                << QStringLiteral("ControlPersist=60") << QStringLiteral("-o") << QStringLiteral("ServerAliveInterval=30")
                << QStringLiteral("-o") << QStringLiteral("ServerAliveCountMax=3");
    }
    if (port)
        options << QStringLiteral("-p") << QString::number(*port);
    if (const std::optional<QString> key = expandedIdentityFile(home))
        options << QStringLiteral("-i") << *key << QStringLiteral("-o") << QStringLiteral("IdentitiesOnly=yes");
    return options;
}

std::optional<QString> RemoteHost::validationError() const
{
    if (ModelIdentifierRules::trimSpacesAndTabs(host).isEmpty())
        return QStringLiteral("Host is empty");
    if (hasWhiteSpace(host))
        return QStringLiteral("Host must not contain spaces");
    // The user is checked as sshTarget() will use it: trimmed, so " -oProxyCommand=…"
    // cannot slip past as a user and reach ssh as an option.
    if (host.startsWith(QLatin1Char('-'))
        || ModelIdentifierRules::trimSpacesAndTabs(user).startsWith(QLatin1Char('-')))
        return QStringLiteral("Host and user must not start with '-'");
    if (port && (*port < 1 || *port > 65535))
        return QStringLiteral("Port must be 1\u201365535");
    return std::nullopt;
}

QString RemoteHost::effectiveHostAppPath() const
{
    if (hostAppPath) {
        const QString trimmed = ModelIdentifierRules::trimSpacesAndTabs(*hostAppPath);
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return ProductIdentity::current().remoteAppPath();
}

QJsonObject RemoteHost::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper()},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("host"), host},
                       {QStringLiteral("port"), port.value_or(0)},
                       {QStringLiteral("user"), user},
                       {QStringLiteral("identityFile"), identityFile}};
    if (hostAppPath)
        object.insert(QStringLiteral("hostAppPath"), *hostAppPath);
    return object;
}

std::optional<RemoteHost> RemoteHost::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue idValue = object.value(QStringLiteral("id"));
    const QUuid parsedID = QUuid::fromString(idValue.toString());
    if (!idValue.isString() || parsedID.isNull())
        return std::nullopt;
    for (const char *key : {"name", "host", "user", "identityFile"}) {
        if (!object.value(QLatin1String(key)).isString())
            return std::nullopt;
    }
    const QJsonValue portValue = object.value(QStringLiteral("port"));
    if (!portValue.isDouble())
        return std::nullopt;
    const double portNumber = portValue.toDouble();
    if (portNumber != double(qint64(portNumber)))
        return std::nullopt;
    RemoteHost entry;
    entry.id = parsedID;
    entry.name = object.value(QStringLiteral("name")).toString();
    entry.host = object.value(QStringLiteral("host")).toString();
    // 0 is an unset port; earlier builds read it too, and refuse it where it is used.
    if (portNumber != 0)
        entry.port = qint64(portNumber);
    entry.user = object.value(QStringLiteral("user")).toString();
    entry.identityFile = object.value(QStringLiteral("identityFile")).toString();
    const QJsonValue app = object.value(QStringLiteral("hostAppPath"));
    if (app.isString())
        entry.hostAppPath = app.toString();
    else if (!app.isUndefined() && !app.isNull())
        return std::nullopt;
    return entry;
}
