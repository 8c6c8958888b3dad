#pragma once
// Rollout files as Codex writes them, in a private sessions root: one day folder per
// local calendar day, a session_meta record first, then the test's records.

#include "TestHome.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

struct CodexRolloutFixture
{
    QString root = TestHome::makeDir(QStringLiteral("codex-sessions"));
    QString workingDirectory = TestHome::makeDir(QStringLiteral("codex-work"));

    static QString compact(const QJsonObject &object)
    {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    static QString event(const QString &type, QJsonObject payload = {}, const QString &timestamp = {})
    {
        payload.insert(QStringLiteral("type"), type);
        QJsonObject record{{"type", "event_msg"}, {"payload", payload}};
        if (!timestamp.isEmpty())
            record.insert(QStringLiteral("timestamp"), timestamp);
        return compact(record);
    }
    static QString stamp(const QDateTime &at) { return at.toUTC().toString(Qt::ISODateWithMs); }

    // A new rollout of conversation `id` in today's folder, holding its session_meta.
    QString create(const QString &id, const QDate &day = QDate::currentDate()) const
    {
        const QString folder = root + QStringLiteral("/%1/%2/%3")
                                          .arg(day.year(), 4, 10, QLatin1Char('0'))
                                          .arg(day.month(), 2, 10, QLatin1Char('0'))
                                          .arg(day.day(), 2, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        const QString path = folder + QStringLiteral("/rollout-2025-09-01T10-20-30-") + id + QStringLiteral(".jsonl");
        append(path, {compact({{"type", "session_meta"},
                               {"timestamp", stamp(QDateTime::currentDateTimeUtc())},
                               {"payload", QJsonObject{{"id", id}, {"cwd", workingDirectory}}}})});
        // The file system's clock is coarser than the watcher's: a file written just after
        // the watcher started may carry an earlier time. Codex keeps writing; a fixture
        // that wrote once is dated a moment ahead instead.
        QFile file(path);
        if (file.open(QIODevice::ReadWrite))
            file.setFileTime(QDateTime::currentDateTime().addSecs(1), QFileDevice::FileModificationTime);
        return path;
    }
    static void append(const QString &path, const QStringList &lines)
    {
        QFile file(path);
        if (!file.open(QIODevice::Append))
            return;
        for (const QString &line : lines)
            file.write(line.toUtf8() + '\n');
    }
};
