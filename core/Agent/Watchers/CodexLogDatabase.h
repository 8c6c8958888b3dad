#pragma once
// Reads the log database that later Codex releases keep in place of their text log
// (logs_<n>.sqlite in Codex's home, the highest n), read-only and a batch of new records
// at a time. A database that is missing, locked, or not of the known shape yields
// nothing, quietly, and is tried again at the next read. Used on the thread that made it.

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class CodexLogDatabase
{
public:
    struct Record
    {
        qint64 id = 0;
        QDateTime time;
        QString target;
        QString body;
        QString threadID;
    };

    explicit CodexLogDatabase(const QString &folder);
    ~CodexLogDatabase();
    CodexLogDatabase(const CodexLogDatabase &) = delete;
    CodexLogDatabase &operator=(const CodexLogDatabase &) = delete;

    // The database file of Codex's home folder: the logs_<n>.sqlite with the highest n.
    static std::optional<QString> newestFile(const QString &folder);

    // The records logged by `target` whose body contains `text`, written since the last
    // read (the first read starts at the first record; another file starts over).
    QList<Record> readNew(const QString &target, const QString &text);
    void close();

private:
    bool open();

    const QString m_folder;
    const QString m_connection;
    QString m_file;
    bool m_open = false;
    qint64 m_lastID = 0;
};
