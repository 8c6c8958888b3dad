#include "Remote/RemoteWindowRestore.h"

#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"
#include "ProductIdentity.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
QString &overridePath()
{
    static QString path;
    return path;
}

bool isRemote(const QString &identity)
{
    return identity.startsWith(QLatin1String("remote://"));
}
}

QString RemoteWindowRestore::path()
{
    if (!overridePath().isEmpty())
        return overridePath();
    return ProductIdentity::current().configDirPath() + QStringLiteral("/remote_windows.json");
}

void RemoteWindowRestore::setPath(const QString &path)
{
    overridePath() = path;
}

QStringList RemoteWindowRestore::load()
{
    // Read at launch on the main thread: a FIFO at the path (or a link to one) must not
    // hold the application until something writes into it.
    const RegularFile::Read read = RegularFile::readAll(path(), RegularFile::Links::follow);
    if (!read.data)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(*read.data);
    // {"windows": [...]}; the bare array earlier builds wrote is still read.
    const QJsonArray windows = doc.isArray() ? doc.array() : doc.object().value(QStringLiteral("windows")).toArray();
    QStringList identities;
    // Element by element: one entry of another type does not hide the others.
    for (const QJsonValue &value : windows) {
        if (value.isString() && isRemote(value.toString()))
            identities.append(value.toString());
    }
    return identities;
}

void RemoteWindowRestore::save(const QStringList &identities)
{
    QJsonArray array;
    QStringList seen;
    for (const QString &identity : identities) {
        if (!isRemote(identity) || seen.contains(identity))
            continue;
        seen.append(identity);
        array.append(identity);
    }
    AtomicFile::makeDirs(QFileInfo(path()).absolutePath());
    AtomicFile::write(path(), QJsonDocument(QJsonObject{{QStringLiteral("windows"), array}}).toJson(QJsonDocument::Indented), 0600);
}

void RemoteWindowRestore::noteOpened(const QString &identity)
{
    QStringList identities = load();
    if (identities.contains(identity))
        return;
    identities.append(identity);
    save(identities);
}

void RemoteWindowRestore::noteClosed(const QString &identity)
{
    QStringList identities = load();
    if (identities.removeAll(identity) == 0)
        return;
    save(identities);
}
