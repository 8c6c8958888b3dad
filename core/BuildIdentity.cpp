#include "BuildIdentity.h"

#include "Platform/BuildConstants.h"

namespace {
QString cleaned(const std::optional<QString> &value)
{
    if (!value || value->startsWith(QStringLiteral("__")))
        return {};
    return *value;
}

QString datePart(const QString &fingerprint)
{
    const qsizetype at = fingerprint.indexOf(QLatin1Char('@'));
    return at < 0 ? QString() : fingerprint.mid(at + 1);
}
}

BuildIdentity BuildIdentity::fromValues(const std::optional<QString> &commit,
                                        const std::optional<QString> &date)
{
    return {cleaned(commit), cleaned(date)};
}

const BuildIdentity &BuildIdentity::current()
{
    static const BuildIdentity identity = fromValues(QString::fromUtf8(BuildConstants::buildCommit),
                                                     QString::fromUtf8(BuildConstants::buildDate));
    return identity;
}

QString BuildIdentity::fingerprint() const
{
    if (commit.isEmpty() && date.isEmpty())
        return {};
    return commit + QLatin1Char('@') + date;
}

BuildIdentity::Relation BuildIdentity::relation(const QString &host, const QString &client)
{
    if (client.isEmpty())
        return Relation::unknown;
    if (host.isEmpty())
        return Relation::olderHost;
    if (host == client)
        return Relation::same;
    const QString hostDate = datePart(host);
    const QString clientDate = datePart(client);
    if (!hostDate.isEmpty() && !clientDate.isEmpty() && hostDate != clientDate)
        return hostDate < clientDate ? Relation::olderHost : Relation::newerHost;
    return Relation::different;
}

QString BuildIdentity::phrase(Relation relation)
{
    switch (relation) {
    case Relation::same: return QStringLiteral("the same build as this app");
    case Relation::olderHost: return QStringLiteral("an older Quorvane build");
    case Relation::newerHost: return QStringLiteral("a newer Quorvane build");
    case Relation::different: return QStringLiteral("a different Quorvane build");
    case Relation::unknown: break;
    }
    return QStringLiteral("an unknown build");
}
