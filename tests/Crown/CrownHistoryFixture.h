/*
 * Builds transcript files from plain data and leaves them on disk. The line helpers each return
 * one JSON object ended by a newline, so a test concatenates them into a file body. The directory
 * helper makes the place that body belongs in, and the writer puts it there with a chosen age.
 * Nothing is kept between calls: the caller passes the root, the session ID and the time.
 */
#pragma once
// Hand-made Claude Code transcripts in a projects root of their own: the lines the history
// reads (user, assistant, other types) and files with set modification times.

#include "Agent/Watchers/ClaudeTranscriptLocator.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace CrownHistoryFixture {

// Compact output stays on one physical line, since JSON escapes a newline inside a string; one
// object is therefore one line.
inline QByteArray line(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

inline QByteArray userLine(const QString &sessionID, const QString &text)
{
    return line({{"type", "user"},
                 {"uuid", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                 {"sessionId", sessionID},
                 {"timestamp", "2026-12-14T10:00:00.000Z"},
                 {"message", QJsonObject{{"role", "user"}, {"content", text}}}});
}

inline QByteArray assistantLine(const QString &sessionID, const QString &text, const QString &toolName = {})
{
    // Content is an array of blocks here, unlike the plain string of a user line. Without a tool
    // name it holds the text block alone.
    QJsonArray content{QJsonObject{{"type", "text"}, {"text", text}}};
    if (!toolName.isEmpty())
        content.append(QJsonObject{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", toolName}, {"input", QJsonObject{}}});
    return line({{"type", "assistant"},
                 {"uuid", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                 {"sessionId", sessionID},
                 {"timestamp", "2026-12-14T10:00:01.000Z"},
                 {"message", QJsonObject{{"id", QString("msg_" + QUuid::createUuid().toString(QUuid::Id128))},
                                         {"role", "assistant"},
                                         {"content", content}}}});
}

inline QByteArray otherLine(const QString &sessionID)
{
    return line({{"type", "queue-operation"}, {"operation", "enqueue"}, {"sessionId", sessionID}});
}

// The transcript folder of projectDir under root, created.
inline QString folder(const QString &root, const QString &projectDir)
{
    const QString path = root + QLatin1Char('/') + ClaudeTranscriptLocator::folderName(projectDir);
    QDir().mkpath(path);
    return path;
}

// The folder must exist already, because opening a file does not create it. An existing file is
// replaced, and a failed open returns an empty path.
inline QString write(const QString &folderPath, const QString &name, const QByteArray &bytes,
                     const QDateTime &modified)
{
    const QString path = folderPath + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(bytes);
    file.flush(); // a write at close would move the time set below
    file.setFileTime(modified, QFileDevice::FileModificationTime);
    file.close();
    return path;
}
}
