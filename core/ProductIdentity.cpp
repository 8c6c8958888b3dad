/*
 * Holds two fixed flavours and derives per-user paths from the chosen one. The build's bundle
 * identifier goes through identity(), which falls back to stable(), and current() keeps that
 * answer for the rest of the process. The path methods only join strings, so a returned folder
 * need not exist.
 */
#include "ProductIdentity.h"

#include "Platform/BuildConstants.h"
#include "Platform/UserHome.h"
#include "Platform/WebService.h"

#include <QDir>
#include <QStandardPaths>

namespace {
QUrl webServiceUrl(const QString &path)
{
    return WebService::url(path);
}
}

const ProductIdentity &ProductIdentity::stable()
{
    // Built on the first call, so the address lookups run then and not during static
    // initialization.
    static const ProductIdentity identity{
        QStringLiteral("stable"), QStringLiteral("com.tolquast.quorvane"),
        QStringLiteral("Quorvane"), QStringLiteral("quorvane"), QStringLiteral("Quorvane"),
        webServiceUrl(QStringLiteral("/appcast.xml")),
        webServiceUrl(QStringLiteral("/api/telemetry/ping/"))};
    return identity;
}

const ProductIdentity &ProductIdentity::v1()
{
    static const ProductIdentity identity{
        QStringLiteral("v1"), QStringLiteral("com.tolquast.quorvane1"),
        QStringLiteral("Quorvane 1"), QStringLiteral("quorvane1"), QStringLiteral("Quorvane 1"),
        webServiceUrl(QStringLiteral("/appcast-v1.xml")),
        webServiceUrl(QStringLiteral("/api/telemetry/ping/"))};
    return identity;
}

const QList<ProductIdentity> &ProductIdentity::all()
{
    // The list holds copies; identity() therefore answers with stable() or v1() themselves, not
    // with a list element.
    static const QList<ProductIdentity> list{stable(), v1()};
    return list;
}

const ProductIdentity &ProductIdentity::identity(const std::optional<QString> &bundleIdentifier)
{
    if (!bundleIdentifier || bundleIdentifier->isEmpty())
        return stable();
    for (const ProductIdentity &flavour : all()) {
        // Whole strings are compared, not prefixes: the v1 id is the stable one plus "1", so a
        // prefix test would take v1 for stable. A trailing ".dev" keeps the flavour.
        if (*bundleIdentifier == flavour.bundleId
            || *bundleIdentifier == flavour.bundleId + QStringLiteral(".dev"))
            return flavour == v1() ? v1() : stable();
    }
    return stable();
}

const ProductIdentity &ProductIdentity::current()
{
    static const ProductIdentity &identity =
        ProductIdentity::identity(QString::fromUtf8(BuildConstants::bundleId));
    return identity;
}

QString ProductIdentity::configDirPath() const
{
    return UserHome::path() + QStringLiteral("/.config/") + configDirName;
}

QString ProductIdentity::appSupportDirPath() const
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Qt hands a relative XDG_DATA_HOME back as it is; the base-directory rules say to
    // ignore it, and a relative folder would be another one for every working folder.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = UserHome::path() + QStringLiteral("/.local/share");
    return base + QLatin1Char('/') + appSupportDirName;
}

QString ProductIdentity::logsDirPath() const
{
    return UserHome::path() + QStringLiteral("/.local/state/") + configDirName
           + QStringLiteral("/logs");
}

// The "~" stays literal, since this machine's home and XDG_DATA_HOME say nothing about the remote
// host.
QString ProductIdentity::remoteAppPath() const
{
    // The data folder of the per-user installation there, as this machine lays out its own.
    return QStringLiteral("~/.local/share/") + appSupportDirName;
}

bool ProductIdentity::isLocalDevBuild()
{
    return isLocalDevBuild(QString::fromUtf8(BuildConstants::version));
}

bool ProductIdentity::isLocalDevBuild(const std::optional<QString> &shortVersion)
{
    // Exact match: no version, or one such as "0.0.0-dev.1", gives false.
    return shortVersion && *shortVersion == QStringLiteral("0.0.0-dev");
}
