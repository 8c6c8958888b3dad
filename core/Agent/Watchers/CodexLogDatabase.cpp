/*
 * Polls the newest log database for records past a remembered id. readNew picks the file again on
 * every call, opens it when needed and keeps the connection for later calls; m_lastID moves on
 * only after the query has run. A failed open or query returns an empty list and leaves m_lastID
 * for the next call to continue from, so the caller cannot tell a failure from a quiet log.
 */
#include "Agent/Watchers/CodexLogDatabase.h"

#include <QDir>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace {
const QString kDriver = QStringLiteral("QSQLITE");
}

// Qt keeps connections in a process-wide table by name; a random name keeps two readers from
// replacing each other's connection.
CodexLogDatabase::CodexLogDatabase(const QString &folder)
    : m_folder(folder)
    , m_connection(QStringLiteral("qrvn-codex-log-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

CodexLogDatabase::~CodexLogDatabase()
{
    close();
}

std::optional<QString> CodexLogDatabase::newestFile(const QString &folder)
{
    // Nine digits at most always fit the number. Comparing numbers rather than names lets
    // logs_10.sqlite win over logs_9.sqlite.
    static const QRegularExpression name(QStringLiteral("^logs_(\\d{1,9})\\.sqlite$"));
    std::optional<QString> best;
    qint64 bestNumber = -1;
    for (const QString &entry : QDir(folder).entryList({QStringLiteral("logs_*.sqlite")}, QDir::Files)) {
        const QRegularExpressionMatch match = name.match(entry);
        if (!match.hasMatch())
            continue;
        const qint64 number = match.captured(1).toLongLong();
        if (number > bestNumber) {
            bestNumber = number;
            best = folder + QLatin1Char('/') + entry;
        }
    }
    return best;
}

bool CodexLogDatabase::open()
{
    if (m_open)
        return true;
    // Without Debian's SQLite driver there is nothing to read, and nothing to say.
    if (!QSqlDatabase::isDriverAvailable(kDriver))
        return false;
    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, m_connection);
    db.setDatabaseName(m_file);
    // Read-only, and never waiting on Codex's own writes: a locked database is read at
    // the next turn.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=0"));
    m_open = db.open();
    if (!m_open) {
        // The handle has to be let go first: Qt warns about removing a connection that is still in
        // use. Removing it lets the next open add the name afresh.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
    return m_open;
}

void CodexLogDatabase::close()
{
    if (!m_open)
        return;
    {
        // The inner scope ends this handle before removeDatabase runs; false fetches the
        // connection without opening it.
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
    m_open = false;
}

QList<CodexLogDatabase::Record> CodexLogDatabase::readNew(const QString &target, const QString &text)
{
    const std::optional<QString> file = newestFile(m_folder);
    if (!file)
        return {};
    if (*file != m_file) {
        // open returns early while m_open is set, so without this close the old file would go on
        // being read. Ids of one file mean nothing in another, hence the restart at 0.
        close();
        m_file = *file;
        m_lastID = 0;
    }
    if (!open())
        return {};
    QList<Record> records;
    {
        const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        QSqlQuery newest(db);
        if (!newest.exec(QStringLiteral("SELECT max(id) FROM logs")) || !newest.next())
            return {};
        // On an empty table max(id) is NULL, which reads as 0; m_lastID then falls back to 0 and
        // the call returns nothing.
        const qint64 last = newest.value(0).toLongLong();
        // A database emptied or made anew under the same name starts over.
        if (last < m_lastID)
            m_lastID = 0;
        if (last == m_lastID)
            return {};
        QSqlQuery query(db);
        query.setForwardOnly(true);
        // The upper bound leaves rows added since the max(id) query to the next read. With
        // m_lastID 40 and last 55, ids 41 to 55 are searched, and a row 56 written meanwhile is
        // neither lost nor read twice.
        query.prepare(QStringLiteral("SELECT id, ts, ts_nanos, target, feedback_log_body, thread_id FROM logs "
                                     "WHERE id > ? AND id <= ? AND target = ? AND instr(feedback_log_body, ?) > 0 "
                                     "ORDER BY id"));
        query.addBindValue(m_lastID);
        query.addBindValue(last);
        query.addBindValue(target);
        query.addBindValue(text);
        if (!query.exec())
            return {};
        while (query.next()) {
            Record record;
            record.id = query.value(0).toLongLong();
            // Seconds and nanoseconds join into milliseconds: ts 10 with ts_nanos 250000000 gives
            // 10250.
            const qint64 ms = query.value(1).toLongLong() * 1000 + query.value(2).toLongLong() / 1000000;
            record.time = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
            record.target = query.value(3).toString();
            record.body = query.value(4).toString();
            record.threadID = query.value(5).toString();
            records << record;
        }
        // Moves to the highest id looked at, not that of the last match, so rows that did not
        // match are not searched again.
        m_lastID = last;
    }
    return records;
}
