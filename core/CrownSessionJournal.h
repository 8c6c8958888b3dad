#pragma once
// The crown journal, "crown_sessions.json": which agent conversations a crown ever ran,
// with the crown's working folder and when each was first seen, so that crowning a project
// can offer its past conversations. The application and host mode share the file: every
// change is read, made and written under a lock on the file, and the object keeps nothing
// in memory between calls.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CrownSessionJournal
{
public:
    struct Entry
    {
        QString sessionID;
        QDateTime createdAt;
        QString projectDir;

        QJsonObject toJson() const;
        // All three keys required; unknown keys ignored.
        static std::optional<Entry> fromJson(const QJsonObject &object);
        bool operator==(const Entry &) const = default;
    };

    // What a file's bytes hold: the entries that decoded, and whether anything (the whole
    // document or an entry) did not, in which case the file is kept aside before a write.
    struct Decoded
    {
        QList<Entry> entries;
        bool complete = true;
    };

    using Opener = std::function<std::unique_ptr<CrownSessionJournal>(const QString &path)>;

    explicit CrownSessionJournal(QString path = defaultPath());
    virtual ~CrownSessionJournal() = default;

    virtual QString path() const { return m_path; }
    QList<Entry> load() const;
    // Adds the conversation unless it is recorded already (for any folder), and writes the file.
    virtual void record(const QString &sessionID, const QString &projectDir, const QDateTime &createdAt);
    virtual void remove(const QString &sessionID);
    QSet<QString> sessionIDs(const QString &projectDir) const;

    // Compact, keys sorted, "/" written "\/", dates as YYYY-MM-DDTHH:MM:SSZ in UTC.
    static QByteArray encode(const QList<Entry> &entries);
    static Decoded decode(const QByteArray &data);

    // "crown_sessions.json" in the configuration folder.
    static QString defaultPath();
    // The journal on path: the file itself unless a test installed another opener.
    static std::unique_ptr<CrownSessionJournal> open(const QString &path);
    static void install(Opener opener);

private:
    using Change = std::function<bool(QList<Entry> &entries)>;
    // Loads, lets `change` edit, and writes when it says so: all under the lock.
    void update(const Change &change);

    QString m_path;
};
