/*
 * Finds Codex rollout files under a year/month/day folder tree, either by session id or by working
 * directory. findRollout works from names alone, walking the tree from the highest numbers down.
 * findLatestRollout collects the files of the days in its time window, sorts them by modification
 * time and then opens their heads, newest first, until the recorded cwd matches. Both directories
 * pass through normalised before they are compared.
 */
#include "Agent/Watchers/CodexRolloutLocator.h"

#include "Agent/Providers/AgentConversationID.h"
#include "Agent/Watchers/CodexHome.h"
#include "Agent/Watchers/FileHead.h"
#include "Agent/Watchers/JsonLines.h"
#include "Platform/UserHome.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {
// A session_meta record that does not fit whole into this head is not found, and the rollout then
// has neither id nor cwd.
constexpr qint64 kRolloutHeadLimit = 65536;

// The payload of the first "session_meta" record of the head, when there is one.
std::optional<QJsonObject> sessionMeta(const QString &path)
{
    const std::optional<QString> head = FileHead::read(path, kRolloutHeadLimit);
    if (!head)
        return std::nullopt;
    std::optional<QJsonObject> meta;
    JsonLines::forEachObject(*head, [&meta](const QJsonObject &record) {
        const QJsonValue payload = record.value(QStringLiteral("payload"));
        if (record.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("session_meta"))
            || !payload.isObject())
            return true;
        meta = payload.toObject();
        return false;
    });
    return meta;
}

std::optional<QString> stringMember(const std::optional<QJsonObject> &object, const QString &key)
{
    if (!object)
        return std::nullopt;
    const QJsonValue value = object->value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

QStringList numericEntries(const QString &path)
{
    // Plain files with numeric names are listed too; they do no harm, as listing the inside of a
    // file yields no entries.
    return CodexRolloutLocator::sortedNumericSubdirs(
        QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted));
}

// Links resolved as far as the path exists, "~" expanded, "." and ".." removed, and no
// trailing "/": two spellings of one folder compare equal.
QString normalised(const QString &path)
{
    QString p = path;
    // Only the user's own "~" is expanded; a form such as "~name/x" stays as written.
    if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/")))
        p = UserHome::path() + p.mid(1);
    p = QDir::cleanPath(p);
    QString existing = p;
    QString rest;
    while (!existing.isEmpty()) {
        // canonicalFilePath is empty for a path that does not exist, so the loop moves one
        // component at a time into rest until a parent resolves. If "/link" points to "/data" and
        // "new" is missing, "/link/new/a" ends as "/data" plus "/new/a".
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty()) {
            p = canonical + rest;
            break;
        }
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        // Nothing is left to shorten but the root or a single relative name; p stays as cleanPath
        // left it.
        if (slash <= 0)
            break;
        rest = existing.mid(slash) + rest;
        existing.truncate(slash);
    }
    if (p.size() >= 2 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    // An accented letter may be stored as one character or as a letter plus a combining mark;
    // composing both makes them equal.
    return p.normalized(QString::NormalizationForm_C);
}
}

QString CodexRolloutLocator::sessionsRoot()
{
    return CodexHome::path() + QStringLiteral("/sessions");
}

QStringList CodexRolloutLocator::sortedNumericSubdirs(const QStringList &names)
{
    QList<QPair<qint64, QString>> numeric;
    for (const QString &name : names) {
        if (name.isEmpty()
            || !std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.isNumber(); }))
            continue;
        bool ok = false;
        const qint64 value = name.toLongLong(&ok, 10);
        // isNumber accepts more than toLongLong can read, and a long run of digits overflows; such
        // names count as 0 and sort towards the end instead of being dropped.
        numeric.append({ok ? value : 0, name});
    }
    // Sorts by value, highest first: "2", "10", "09" become "10", "09", "2". Names of equal value,
    // such as "1" and "01", keep the order they came in.
    std::stable_sort(numeric.begin(), numeric.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList sorted;
    for (const auto &entry : numeric)
        sorted.append(entry.second);
    return sorted;
}

std::optional<QString> CodexRolloutLocator::findRollout(const QString &sessionID,
                                                        const QString &root)
{
    if (!AgentConversationID::isAcceptable(sessionID))
        return std::nullopt;
    // The leading "-" keeps an id from matching the tail of a longer word in the file name.
    const QString suffix = QLatin1Char('-') + sessionID + QStringLiteral(".jsonl");
    for (const QString &year : numericEntries(root)) {
        const QString yearPath = root + QLatin1Char('/') + year;
        for (const QString &month : numericEntries(yearPath)) {
            const QString monthPath = yearPath + QLatin1Char('/') + month;
            for (const QString &day : numericEntries(monthPath)) {
                const QString dayPath = monthPath + QLatin1Char('/') + day;
                QStringList matches;
                for (const QString &name : QDir(dayPath).entryList(QDir::Files, QDir::Unsorted)) {
                    if (name.startsWith(QLatin1String("rollout-")) && name.endsWith(suffix))
                        matches.append(name);
                }
                if (matches.isEmpty())
                    continue;
                // Several files of one day can carry the same id; the greatest name in plain
                // string order is taken.
                std::sort(matches.begin(), matches.end(), std::greater<QString>());
                // Returning here means the highest-numbered day with a match wins, and
                // lower-numbered folders are not listed.
                return dayPath + QLatin1Char('/') + matches.first();
            }
        }
    }
    return std::nullopt;
}

std::optional<QString> CodexRolloutLocator::sessionID(const QString &rolloutPath)
{
    // The file head is read again on every call; id and cwd are not kept between calls.
    return stringMember(sessionMeta(rolloutPath), QStringLiteral("id"));
}

std::optional<QString> CodexRolloutLocator::cwd(const QString &rolloutPath)
{
    return stringMember(sessionMeta(rolloutPath), QStringLiteral("cwd"));
}

QStringList CodexRolloutLocator::dayDirs(const QString &root, const QDateTime &from,
                                         const QDateTime &to)
{
    // The folders go by local date, so the times are converted before the date is taken, and the
    // two ends may come in either order. From 23:50 to 00:10 the next day gives two folders, both
    // ends included.
    QDate day = std::min(from, to).toLocalTime().date();
    const QDate last = std::max(from, to).toLocalTime().date();
    QStringList dirs;
    // An invalid first day ends the loop at once and gives an empty list.
    for (; day.isValid() && day <= last; day = day.addDays(1)) {
        dirs.append(QStringLiteral("%1/%2/%3/%4")
                        .arg(root)
                        .arg(day.year(), 4, 10, QLatin1Char('0'))
                        .arg(day.month(), 2, 10, QLatin1Char('0'))
                        .arg(day.day(), 2, 10, QLatin1Char('0')));
    }
    return dirs;
}

std::optional<QString> CodexRolloutLocator::findLatestRollout(
    const QString &workingDirectory, const std::optional<QDateTime> &after,
    const std::optional<QString> &root, const std::function<bool(const QString &path)> &skip)
{
    const QString target = normalised(workingDirectory);
    const QDateTime now = QDateTime::currentDateTime();
    // Without a lower bound the window reaches back 24 hours. That only chooses the day folders;
    // modification times are then not filtered.
    const QDateTime start = after ? *after : now.addSecs(-86400);
    struct Candidate
    {
        QString path;
        QDateTime modified;
    };
    QList<Candidate> candidates;
    // The window is matched against the folder's day, so a rollout in an earlier day's folder is
    // not considered, even if it was written to since.
    for (const QString &dayPath : dayDirs(root ? *root : sessionsRoot(), start, now)) {
        for (const QString &name : QDir(dayPath).entryList(QDir::Files, QDir::Unsorted)) {
            if (!name.startsWith(QLatin1String("rollout-")) || !name.endsWith(QLatin1String(".jsonl")))
                continue;
            const QString path = dayPath + QLatin1Char('/') + name;
            const QDateTime modified = QFileInfo(path).lastModified();
            // A file modified exactly at the bound still counts.
            if (!modified.isValid() || (after && modified < *after))
                continue;
            candidates.append({path, modified});
        }
    }
    // Sorting needs only file dates, so the costlier head reads in the loop below stop at the
    // first fit.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.modified > b.modified; });
    for (const Candidate &candidate : candidates) {
        const std::optional<QString> dir = cwd(candidate.path);
        // skip is asked last, only about a rollout of the right directory, and a refusal moves on
        // to the next older one. A rollout without a readable cwd is passed over.
        if (dir && normalised(*dir) == target && !(skip && skip(candidate.path)))
            return candidate.path;
    }
    return std::nullopt;
}
