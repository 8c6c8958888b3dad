#pragma once
// The owner's preferences and small state values: one JSON object per bundle identifier
// in "~/.config/<bundleId>.defaults.json". Values keep their JSON type, so a stored bool
// reads back as a bool and a string "no" is never taken for one. Writes are atomic and
// merged under a file lock; a write by another process (the app and host mode share the
// file) is seen by the next read.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

class UserDefaults
{
public:
    explicit UserDefaults(const QString &filePath);

    // The defaults of the running build flavour, in the current HOME.
    static UserDefaults &standard();

    QString filePath() const { return m_path; }

    // Undefined when the key is missing.
    QJsonValue value(const QString &key) const;
    bool contains(const QString &key) const;
    // Type-strict reads: a value of another type counts as missing.
    std::optional<bool> boolValue(const QString &key) const;
    std::optional<qint64> integerValue(const QString &key) const; // integral numbers only
    std::optional<double> doubleValue(const QString &key) const;
    std::optional<QString> stringValue(const QString &key) const;
    std::optional<QStringList> stringListValue(const QString &key) const;
    std::optional<QJsonObject> objectValue(const QString &key) const;

    // Returns false when the file could not be written; the value is kept in memory.
    bool setValue(const QString &key, const QJsonValue &value);
    bool remove(const QString &key);
    // Why the last change could not be written, or none once one was: the owner is told,
    // or a change shown as made would be gone at the next launch.
    std::optional<QString> lastWriteFailure() const;

    // Set when a damaged file was kept aside: the path it went to, for the notice that
    // tells the owner at the next launch.
    static constexpr const char *keptAsideKey = "quorvane.settings.damagedFileKeptAside";

private:
    enum class Reload { current, damaged, failed };
    Reload reloadIfChangedLocked() const;
    bool writeLocked() const;
    bool mutateLocked(const QString &key, const std::optional<QJsonValue> &value);

    QString m_path;
    mutable std::mutex m_mutex;
    mutable QJsonObject m_values;
    std::optional<QString> m_writeFailure;
    mutable struct Stamp {
        qint64 inode = -1, size = -1, mtimeNs = -1;
        bool operator==(const Stamp &) const = default;
    } m_stamp;
};
