#pragma once
// The rule the worker transcript readers share: a file is read whole as UTF-8, split into
// JSON-object lines, and the last assistant entry with a non-empty answer wins.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QJsonValue;

namespace TranscriptText {
// The whole file as UTF-8, less a character cut off at its end; absent when unreadable or
// not UTF-8.
std::optional<QString> readFile(const QString &path);
// The last non-empty answer that answerOf gives for a line (answers are trimmed).
std::optional<QString> lastAnswer(const QString &text,
                                  const std::function<QString(const QJsonObject &)> &answerOf);
// The "text" strings of the array's objects whose "type" is partType, joined by "\n".
QString textParts(const QJsonValue &parts, const QString &partType);
// Of paths, the one modified strictly last (ties: the first); absent when none can be read.
std::optional<QString> newestModified(const QStringList &paths);
}
