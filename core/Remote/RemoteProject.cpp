#include "Remote/RemoteProject.h"

#include "Agent/Catalog/ModelIdentifierRules.h"

namespace {
const QLatin1String kScheme("remote://");
}

RemoteProject::RemoteProject(const QUuid &host, const QString &folder) : hostID(host)
{
    path = ModelIdentifierRules::trimSpacesAndTabs(folder);
    if (path.isEmpty())
        path = QStringLiteral("~");
}

QString RemoteProject::identity() const
{
    const QString slashed = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    return kScheme + hostID.toString(QUuid::WithoutBraces).toLower() + slashed;
}

std::optional<RemoteProject> RemoteProject::parse(const QString &identity)
{
    if (!identity.startsWith(kScheme))
        return std::nullopt;
    const QString rest = identity.mid(kScheme.size());
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return std::nullopt;
    const QUuid host = QUuid::fromString(rest.left(slash));
    if (host.isNull())
        return std::nullopt;
    // A home-relative folder travels as "/~..."; it comes back as "~...".
    QString folder = rest.mid(slash);
    if (folder.startsWith(QLatin1String("/~")))
        folder.remove(0, 1);
    return RemoteProject(host, folder);
}

QString RemoteProject::displayName(const QString &hostName) const
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const QString last = trimmed.section(QLatin1Char('/'), -1);
    if (last.isEmpty() || last == QLatin1String("~") || last == QLatin1String("/"))
        return hostName;
    return last;
}
