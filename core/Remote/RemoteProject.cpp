#include "Remote/RemoteProject.h"

namespace {
const QLatin1String kScheme("remote://");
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
    const QUuid host = QUuid::fromString(slash < 0 ? rest : rest.left(slash));
    if (host.isNull())
        return std::nullopt;
    return RemoteProject{host, slash < 0 ? QStringLiteral("/") : rest.mid(slash)};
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
