#include "UserDefaults.h"

#include "AtomicFile.h"
#include "Platform/BuildConstants.h"
#include "Platform/PlatformReport.h"
#include "Platform/RegularFile.h"
#include "Platform/UserHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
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
    // Keyed by the build's bundle identifier, as the system keeps an application's
    // defaults; the build only ever names one of the two flavours' identifiers.
    static UserDefaults defaults(UserHome::path() + QStringLiteral("/.config/")
                                 + QString::fromUtf8(BuildConstants::bundleId)
                                 + QStringLiteral(".defaults.json"));
    return defaults;
}

UserDefaults::Reload UserDefaults::reloadIfChangedLocked() const
{
    const auto [inode, size, mtime] = FileStamp::of(m_path);
    const Stamp now{inode, size, mtime};
    if (now == m_stamp)
        return Reload::current;
    if (inode < 0 && errno != ENOENT)
        return Reload::failed; // cannot even tell whether it changed
    const RegularFile::Read file = RegularFile::readAll(m_path);
    if (!file.data) {
        if (file.error == ENOENT) {
            m_values = {};
            m_stamp = Stamp{};
            return Reload::current;
        }
        // What we knew stays, and so does the old stamp, so the next access reads again.
        // Nothing may be written over the file meanwhile: it holds every other setting.
        if (PlatformReport::shouldReport(QStringLiteral("defaults_read_failed:") + m_path, 600,
                                         QDateTime::currentDateTimeUtc())) {
            if (file.refused)
                PlatformReport::refusedFile(m_path, QStringLiteral("Settings"));
            else
                PlatformReport::failure(QStringLiteral("defaults_read_failed"), QStringLiteral("Settings"),
                                        QStringLiteral("could not read the settings file; it is not written until it can be read"),
                                        {{QStringLiteral("path"), m_path},
                                         {QStringLiteral("error"), QString::fromLocal8Bit(std::strerror(file.error))}});
        }
        return Reload::failed;
    }
    m_stamp = now;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*file.data, &error);
    if (error.error == QJsonParseError::NoError && doc.isObject()) {
        m_values = doc.object();
        return Reload::current;
    }
    // A damaged file is kept aside before the next write replaces it, and the owner is
    // told at the next launch: every setting is back at its default (telemetry included).
    const QString aside = AtomicFile::keepAside(m_path);
    PlatformReport::failure(QStringLiteral("defaults_file_damaged"), QStringLiteral("Settings"),
                            QStringLiteral("the settings file could not be decoded; settings start from their defaults"),
                            {{QStringLiteral("path"), m_path}, {QStringLiteral("aside"), aside}});
    m_values = {};
    if (!aside.isEmpty())
        m_values.insert(QLatin1String(keptAsideKey), aside);
    return Reload::damaged;
}

bool UserDefaults::writeLocked() const
{
    const bool ok = AtomicFile::write(m_path, QJsonDocument(m_values).toJson(QJsonDocument::Indented), 0600);
    const int error = errno;
    const auto [inode, size, mtime] = FileStamp::of(m_path);
    m_stamp = Stamp{inode, size, mtime};
    errno = error;
    return ok;
}

QJsonValue UserDefaults::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    if (reloadIfChangedLocked() == Reload::damaged) {
        // Record where the damaged file went now, so the notice survives this process.
        SidecarLock fileLock(m_path);
        writeLocked();
    }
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
    // Merge into what other processes wrote since our last read. When that read fails,
    // the file still holds every other setting: nothing is written over it.
    if (reloadIfChangedLocked() == Reload::failed) {
        m_writeFailure = QStringLiteral("it could not be read first");
        return false;
    }
    if (value)
        m_values.insert(key, *value);
    else
        m_values.remove(key);
    if (writeLocked()) {
        m_writeFailure.reset();
        return true;
    }
    m_writeFailure = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

std::optional<QString> UserDefaults::lastWriteFailure() const
{
    std::lock_guard lock(m_mutex);
    return m_writeFailure;
}
