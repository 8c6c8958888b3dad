#pragma once
// The three texts of one tool use as the chat shows it: the name to show, a one-line
// summary of the input (a command's first line, a path with the home folder as "~") and
// the whole input for the expanded row. Pure functions.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace ToolSummarizer {
// "mcp__server__tool" shows as "tool"; every other name as it is.
QString displayName(const QString &name);
// Empty when nothing fits. Not cut: the parser cuts long summaries.
QString summary(const QString &name, const QJsonObject &input);
// Pretty JSON (sorted keys, two-space indent, " : ", slashes as "\/"), cut at 4000
// characters and "…"; empty for an empty input.
QString detail(const QJsonObject &input);
QString abbreviatePath(const QString &path, const std::optional<QString> &homeOverride = std::nullopt);
// The pretty JSON text of a value, without a cut.
QString prettyJson(const QJsonValue &value);
}
