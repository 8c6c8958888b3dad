#include "Remote/RemoteHostStore.h"

#include "Platform/AtomicFile.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RegularFile.h"
#include "ProductIdentity.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>

namespace {
RemoteHostStore *&replacementStore()
{
    static RemoteHostStore *store = nullptr;
    return store;
}
}

const char *RemoteHostStore::didChangeNotification = "QRVNRemoteHostsDidChange";

RemoteHostStore::RemoteHostStore(const QString &configDir) : m_configDir(configDir) {}

RemoteHostStore &RemoteHostStore::shared()
{
    if (RemoteHostStore *store = replacementStore())
        return *store;
    static RemoteHostStore store(ProductIdentity::current().configDirPath());
    return store;
}

void RemoteHostStore::setShared(RemoteHostStore *store)
{
    replacementStore() = store;
}

QString RemoteHostStore::filePath() const
{
    return m_configDir + QStringLiteral("/remote_hosts.json");
}

RemoteHostStore::Decoded RemoteHostStore::decode() const
{
    Decoded decoded;
    // Never through QFile: a FIFO at the path (or a link to one) would hold the main
    // thread, and every window with it, until something wrote into it.
    const RegularFile::Read read = RegularFile::readAll(filePath(), RegularFile::Links::follow);
    if (!read.data) {
        if (read.error == ENOENT && !read.refused)
            return decoded;
        // A FIFO, device or folder in its place holds no hosts; a list that merely could
        // not be opened just now may hold every one.
        if (!read.refused && AtomicFile::isPassingOpenError(read.error))
            decoded.unopened = read.error;
        else
            decoded.damaged = true;
        return decoded;
    }
    const QJsonDocument document = QJsonDocument::fromJson(*read.data);
    const QJsonValue hosts = document.object().value(QStringLiteral("hosts"));
    if (!document.isObject() || !hosts.isArray() || !document.object().contains(QStringLiteral("version"))) {
        decoded.damaged = true;
        if (!hosts.isArray())
            return decoded;
    }
    // One bad entry (a missing port, a hand edit gone wrong) costs that entry only.
    for (const QJsonValue &value : hosts.toArray()) {
        if (const std::optional<RemoteHost> entry = RemoteHost::fromJson(value))
            decoded.hosts << *entry;
        else
            decoded.damaged = true;
    }
    return decoded;
}

QList<RemoteHost> RemoteHostStore::load() const
{
    return decode().hosts;
}

QString RemoteHostStore::save(const QList<RemoteHost> &hosts) const
{
    QJsonArray array;
    for (const RemoteHost &entry : hosts)
        array.append(entry.toJson());
    const QJsonObject file{{QStringLiteral("hosts"), array}, {QStringLiteral("version"), 1}};
    const QByteArray bytes = QJsonDocument(file).toJson(QJsonDocument::Indented);

    QString error;
    const Decoded current = decode();
    if (current.unopened != 0) {
        // The hosts in hand were read from nothing: written now, they would replace the
        // owner's whole list.
        error = QStringLiteral("cannot read ") + filePath() + QStringLiteral(": ")
            + QString::fromLocal8Bit(std::strerror(current.unopened));
    } else if (!AtomicFile::makeDirs(m_configDir)) {
        error = QStringLiteral("cannot create the folder ") + m_configDir;
    } else {
        // What the owner wrote by hand must survive the rewrite that drops it.
        if (current.damaged)
            AtomicFile::keepAside(filePath());
        if (!AtomicFile::write(filePath(), bytes, 0600)) {
            const int code = errno;
            error = QStringLiteral("cannot write ") + filePath() + QStringLiteral(": ")
                + QString::fromLocal8Bit(std::strerror(code));
        }
    }
    NotificationCenter::defaultCenter().post(QString::fromLatin1(didChangeNotification), this);
    return error;
}

QString RemoteHostStore::upsert(const RemoteHost &entry) const
{
    QList<RemoteHost> hosts = load();
    bool replaced = false;
    for (RemoteHost &existing : hosts) {
        if (existing.id == entry.id) {
            existing = entry;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        hosts << entry;
    return save(hosts);
}

QString RemoteHostStore::remove(const QUuid &id) const
{
    QList<RemoteHost> hosts = load();
    hosts.removeIf([&id](const RemoteHost &entry) { return entry.id == id; });
    return save(hosts);
}

std::optional<RemoteHost> RemoteHostStore::host(const QUuid &id) const
{
    if (id == RemoteHost::localHostID()) {
        RemoteHost local;
        local.id = id;
        local.name = QStringLiteral("This computer (host mode)");
        local.host = QStringLiteral("localhost");
        local.port = 22;
        return local;
    }
    for (const RemoteHost &saved : load()) {
        if (saved.id == id)
            return saved;
    }
    return std::nullopt;
}
