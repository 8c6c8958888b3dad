#include "UserDefaults.h"

#include "AtomicFile.h"
#include "ProductIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct FileStamp
{
    static auto of(const QString &path)
    {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return std::tuple<qint64, qint64, qint64>{-1, -1, -1};
        return std::tuple<qint64, qint64, qint64>{
            qint64(st.st_ino), qint64(st.st_size),
            qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    }
};

// Serialises read-modify-write between processes; released when the fd closes.
class SidecarLock
{
public:
    explicit SidecarLock(const QString &path)
    {
        m_fd = ::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~SidecarLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd = -1;
};
}

UserDefaults::UserDefaults(const QString &filePath)
    : m_path(filePath)
{
}

UserDefaults &UserDefaults::standard()
{
    static UserDefaults defaults(QDir::homePath() + QStringLiteral("/.config/")
                                 + ProductIdentity::current().bundleId
                                 + QStringLiteral(".defaults.json"));
    return defaults;
}

void UserDefaults::reloadIfChangedLocked() const
{
    const auto [inode, size, mtime] = FileStamp::of(m_path);
    const Stamp now{inode, size, mtime};
    if (now == m_stamp)
        return;
    m_stamp = now;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_values = {};
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // A damaged file is kept aside before the next write replaces it.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        AtomicFile::keepAside(m_path);
        m_values = {};
        return;
    }
    m_values = doc.object();
}

QJsonValue UserDefaults::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    reloadIfChangedLocked();
    return m_values.value(key);
}

bool UserDefaults::contains(const QString &key) const
{
    return !value(key).isUndefined();
}

std::optional<bool> UserDefaults::boolValue(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

std::optional<qint64> UserDefaults::integerValue(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (d != double(qint64(d)))
        return std::nullopt;
    return qint64(d);
}

std::optional<double> UserDefaults::doubleValue(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isDouble())
        return std::nullopt;
    return v.toDouble();
}

std::optional<QString> UserDefaults::stringValue(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<QStringList> UserDefaults::stringListValue(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue &item : v.toArray()) {
        if (!item.isString())
            return std::nullopt;
        out << item.toString();
    }
    return out;
}

std::optional<QJsonObject> UserDefaults::objectValue(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isObject())
        return std::nullopt;
    return v.toObject();
}

bool UserDefaults::setValue(const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        return remove(key);
    std::lock_guard lock(m_mutex);
    return mutateLocked(key, value);
}

bool UserDefaults::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    return mutateLocked(key, std::nullopt);
}

bool UserDefaults::mutateLocked(const QString &key, const std::optional<QJsonValue> &value)
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    SidecarLock fileLock(m_path);
    // Merge into what other processes wrote since our last read.
    reloadIfChangedLocked();
    if (value)
        m_values.insert(key, *value);
    else
        m_values.remove(key);
    const bool ok = AtomicFile::write(m_path, QJsonDocument(m_values).toJson(QJsonDocument::Indented),
                                      0600);
    const auto [inode, size, mtime] = FileStamp::of(m_path);
    m_stamp = Stamp{inode, size, mtime};
    return ok;
}
