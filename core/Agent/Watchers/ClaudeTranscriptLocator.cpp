/*
 * Maps a working directory to its transcript folder and looks in the transcripts for a session id
 * or a first message. The two file scans share scanHead, which reads the start of a file and hands
 * its lines to a line test until one gives an answer. findTranscript tries the file named after
 * the session first and opens the folder's transcripts only when that file is missing.
 */
#include "Agent/Watchers/ClaudeTranscriptLocator.h"

#include "Agent/Providers/AgentConversationID.h"
#include "Agent/Watchers/FileHead.h"
#include "Platform/UserHome.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// Enough to hold the first records of a transcript without reading megabytes.
constexpr qint64 kHeadLimit = 262144;

std::optional<QJsonObject> recordObjectOf(QStringView line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// Answer must convert to bool, and a true value ends the scan: a filled optional for an id, plain
// true for a message. An unreadable file gives the same result as one without a match.
template<typename Answer, typename Fn>
Answer scanHead(const QString &path, Answer none, Fn fn, qint64 limit = kHeadLimit)
{
    const std::optional<QString> head = FileHead::read(path, limit);
    if (!head)
        return none;
    // A record cut off at the limit is incomplete JSON, so the line tests pass over it.
    for (QStringView line : QStringView(*head).split(QLatin1Char('\n'))) {
        if (Answer answer = fn(line))
            return answer;
    }
    return none;
}
}

QString ClaudeTranscriptLocator::projectsRoot()
{
    return UserHome::path() + QStringLiteral("/.claude/projects");
}

QString ClaudeTranscriptLocator::folderName(const QString &workingDirectory)
{
    QString name;
    // Goes by code point, so a character stored as a surrogate pair gives one "-", not two.
    // "/home/jo/my_app" becomes "-home-jo-my-app".
    for (const char32_t scalar : workingDirectory.toUcs4()) {
        const bool keep = (scalar >= 'A' && scalar <= 'Z') || (scalar >= 'a' && scalar <= 'z')
                          || (scalar >= '0' && scalar <= '9');
        name += QChar(keep ? char16_t(scalar) : u'-');
    }
    return name;
}

std::optional<QString> ClaudeTranscriptLocator::sessionID(QStringView line)
{
    line = line.trimmed();
    // A cheap text search spares most lines the JSON parse. It may also hit a nested key or quoted
    // text, so the parsed object's own member decides.
    if (!line.contains(QLatin1String("\"sessionId\"")))
        return std::nullopt;
    const std::optional<QJsonObject> object = recordObjectOf(line);
    if (!object)
        return std::nullopt;
    const QJsonValue value = object->value(QStringLiteral("sessionId"));
    if (!value.isString() || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

std::optional<QString> ClaudeTranscriptLocator::sessionIDInTranscript(const QString &path)
{
    return scanHead(path, std::optional<QString>(), [](QStringView line) { return sessionID(line); });
}

bool ClaudeTranscriptLocator::hasConversation(QStringView line)
{
    line = line.trimmed();
    if (!line.contains(QLatin1String("\"type\"")))
        return false;
    const std::optional<QJsonObject> object = recordObjectOf(line);
    if (!object)
        return false;
    const QJsonValue type = object->value(QStringLiteral("type"));
    return type == QJsonValue(QStringLiteral("user")) || type == QJsonValue(QStringLiteral("assistant"));
}

bool ClaudeTranscriptLocator::hasConversationInTranscript(const QString &path)
{
    const auto isMessage = [](QStringView line) { return hasConversation(line); };
    if (scanHead(path, false, isMessage))
        return true;
    // The second scan starts again at the beginning with the larger limit. A file that fitted into
    // the first head has nothing more to show and is not read twice.
    return QFileInfo(path).size() > kHeadLimit && scanHead(path, false, isMessage, messageSearchBytes);
}

std::optional<QString> ClaudeTranscriptLocator::findTranscript(const QString &sessionID,
                                                               const QString &workingDirectory,
                                                               const QString &projectsRoot)
{
    // The id comes from saved state: only one of the tool's own form is looked for.
    if (!AgentConversationID::isAcceptable(sessionID))
        return std::nullopt;
    // Different directories can share a folder: "/a/b_c" and "/a/b-c" both give "-a-b-c".
    const QString folder = projectsRoot + QLatin1Char('/') + folderName(workingDirectory);
    const QString direct = folder + QLatin1Char('/') + sessionID + QStringLiteral(".jsonl");
    if (QFileInfo(direct).isFile())
        return direct;
    QDir dir(folder);
    if (!dir.exists())
        return std::nullopt;
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QString &name : names) {
        if (!name.endsWith(QLatin1String(".jsonl")))
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        // Compares the first session id found in the head; a transcript without one is an empty
        // optional and matches no id. The listing is unsorted, so among several matches whichever
        // is listed first wins.
        if (sessionIDInTranscript(path) == sessionID)
            return path;
    }
    return std::nullopt;
}
