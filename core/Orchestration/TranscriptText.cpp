#include "TranscriptText.h"

#include "Agent/Watchers/JsonLines.h"
#include "Platform/RegularFile.h"
#include "Utf8.h"

#include <QFileInfo>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

std::optional<QString> TranscriptText::readFile(const QString &path)
{
    // A worker writes its transcript folder itself: a FIFO there would hold the (main)
    // thread in open() until some writer came, a link to a device would be read without
    // end. Only a regular file is read; a link to one is still followed.
    const RegularFile::Read read = RegularFile::readAll(path, RegularFile::Links::follow);
    if (!read.data)
        return std::nullopt;
    // A worker caught mid-write may have flushed only part of a character at the very end;
    // that unfinished last line is skipped like any other, and the answers before it stand.
    // An invalid byte anywhere else still makes the whole file unreadable.
    QByteArrayView bytes(*read.data);
    bytes.chop(Utf8::cutCharacterLength(bytes));
    return Utf8::decodeStrict(bytes);
}

std::optional<QString> TranscriptText::lastAnswer(
    const QString &text, const std::function<QString(const QJsonObject &)> &answerOf)
{
    std::optional<QString> last;
    JsonLines::forEachObject(text, [&](const QJsonObject &entry) {
        const QString answer = answerOf(entry).trimmed();
        if (!answer.isEmpty())
            last = answer;
        return true;
    });
    return last;
}

QString TranscriptText::textParts(const QJsonValue &parts, const QString &partType)
{
    QStringList texts;
    const QJsonArray array = parts.toArray();
    for (const QJsonValue &part : array) {
        const QJsonObject object = part.toObject();
        const QJsonValue text = object.value(QStringLiteral("text"));
        if (object.value(QStringLiteral("type")) == QJsonValue(partType) && text.isString())
            texts.append(text.toString());
    }
    return texts.join(QLatin1Char('\n'));
}

std::optional<QString> TranscriptText::newestModified(const QStringList &paths)
{
    std::optional<QString> newest;
    QDateTime newestTime;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        const QDateTime modified = info.lastModified();
        if (!modified.isValid())
            continue;
        if (!newest || modified > newestTime) {
            newest = path;
            newestTime = modified;
        }
    }
    return newest;
}
