/*
 * Turns a tool call's name and JSON input into display text. The summary picks fields by tool name
 * and, for a name it does not know, searches the input's string values; paths go through the home
 * abbreviation, and a shell command or a fallback text is reduced to its first line. The expanded
 * text takes another route: a recursive writer appends to one string, which is then cut at a
 * length limit.
 */
#include "Chat/ToolSummarizer.h"

#include "GraphemeText.h"
#include "Platform/UserHome.h"

#include <QDir>
#include <QJsonArray>
#include <QLocale>

#include <algorithm>

namespace {

// Code-point order, as the summaries and the pretty JSON order their keys.
bool codePointLess(const QString &a, const QString &b)
{
    // QString's own < compares UTF-16 units, which puts U+1F600 (first unit D83D) before U+FF01;
    // as code points it comes after.
    return a.toUcs4() < b.toUcs4();
}

// Blank text counts as absent, so a caller's value_or moves on to its next choice.
std::optional<QString> string(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString trimmed = value.toString().trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

bool isInlineSpace(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimHorizontal(const QString &text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && isInlineSpace(text.at(begin)))
        ++begin;
    while (end > begin && isInlineSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// Blank lines are skipped, and the ellipsis appears only when a later line differs from the first:
// "ls\nls" gives "ls", "ls\npwd" gives "ls …".
QString firstLine(const QString &text)
{
    QStringList lines;
    for (const QString &piece : text.split(QLatin1Char('\n'))) {
        const QString trimmed = trimHorizontal(piece);
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    // Without this return, cbegin() + 1 below would step past the end of an empty list.
    if (lines.isEmpty())
        return {};
    const bool others = std::any_of(lines.cbegin() + 1, lines.cend(), [&](const QString &l) { return l != lines.first(); });
    return others ? lines.first() + QStringLiteral(" \u2026") : lines.first();
}

QString fallbackSummary(const QJsonObject &input)
{
    static const QStringList preferred{"description", "task", "title", "name",    "command",
                                       "file_path",   "path", "query", "pattern", "url",
                                       "session",     "id",   "message", "prompt", "text"};
    // The list's order decides, not the input's: with both "title" and "command" present, "title"
    // is shown.
    for (const QString &key : preferred) {
        if (const auto text = string(input.value(key)))
            return key.endsWith(QLatin1String("path")) ? ToolSummarizer::abbreviatePath(*text) : firstLine(*text);
    }
    // None of the preferred keys held text, so the shortest value left wins, measured before its
    // first line is taken. Equal lengths go to the smaller key: {"b": "xy", "a": "zz"} gives "zz".
    std::optional<QString> bestKey;
    QString best;
    qsizetype bestLength = 0;
    for (auto it = input.begin(); it != input.end(); ++it) {
        const auto text = string(it.value());
        if (!text)
            continue;
        const qsizetype length = GraphemeText::count(*text);
        if (!bestKey || length < bestLength || (length == bestLength && codePointLess(it.key(), *bestKey))) {
            bestKey = it.key();
            best = *text;
            bestLength = length;
        }
    }
    return bestKey ? firstLine(best) : QString();
}

QString jsonString(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '/': out += QStringLiteral("\\/"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\b': out += QStringLiteral("\\b"); break;
        case '\f': out += QStringLiteral("\\f"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

// Appends to out; the caller has already written the indentation before the value. At depth 1 the
// members get 4 spaces and the closing bracket 2.
void writePretty(const QJsonValue &value, int depth, QString &out)
{
    const QString indent(2 * (depth + 1), QLatin1Char(' '));
    const QString closing(2 * depth, QLatin1Char(' '));
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QStringList keys = object.keys();
        std::sort(keys.begin(), keys.end(), codePointLess);
        out += QStringLiteral("{\n");
        for (qsizetype i = 0; i < keys.size(); ++i) {
            out += indent + jsonString(keys[i]) + QStringLiteral(" : ");
            writePretty(object.value(keys[i]), depth + 1, out);
            out += i + 1 < keys.size() ? QStringLiteral(",\n") : QStringLiteral("\n");
        }
        // An empty container keeps its blank line, as the platform serializer writes it.
        out += (keys.isEmpty() ? QStringLiteral("\n") : QString()) + closing + QLatin1Char('}');
        break;
    }
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        out += QStringLiteral("[\n");
        for (qsizetype i = 0; i < array.size(); ++i) {
            out += indent;
            writePretty(array.at(i), depth + 1, out);
            out += i + 1 < array.size() ? QStringLiteral(",\n") : QStringLiteral("\n");
        }
        out += (array.isEmpty() ? QStringLiteral("\n") : QString()) + closing + QLatin1Char(']');
        break;
    }
    case QJsonValue::String:
        out += jsonString(value.toString());
        break;
    case QJsonValue::Double:
        // The fewest digits that read back as the same double, so 0.1 does not grow a tail of
        // digits.
        out += QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        break;
    case QJsonValue::Bool:
        out += value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += QStringLiteral("null");
        break;
    }
}

} // namespace

QString ToolSummarizer::displayName(const QString &name)
{
    if (name.startsWith(QLatin1String("mcp__"))) {
        // A name ending in "__" leaves an empty last piece and is shown whole; "mcp__a__b__c"
        // shows as "c".
        const QString last = name.split(QStringLiteral("__")).last();
        if (!last.isEmpty())
            return last;
    }
    return name;
}

QString ToolSummarizer::abbreviatePath(const QString &path, const std::optional<QString> &homeOverride)
{
    const QString home = homeOverride.value_or(UserHome::path());
    // Every string starts with an empty one, so without the first test an empty home would put "~"
    // before each path.
    if (!home.isEmpty() && path.startsWith(home))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

QString ToolSummarizer::summary(const QString &name, const QJsonObject &input)
{
    auto text = [&input](const char *key) { return string(input.value(QLatin1String(key))); };
    if (name == QLatin1String("Bash") || name == QLatin1String("BashOutput") || name == QLatin1String("KillShell")) {
        const QJsonValue command = input.value(QStringLiteral("command"));
        // A missing or empty command falls through to the description, then to the shell id.
        if (command.isString() && !command.toString().isEmpty())
            return firstLine(command.toString());
        return text("description").value_or(text("shell_id").value_or(QString()));
    }
    if (name == QLatin1String("Read") || name == QLatin1String("Write") || name == QLatin1String("Edit")
        || name == QLatin1String("NotebookEdit")) {
        const auto path = text("file_path");
        return path ? abbreviatePath(*path) : QString();
    }
    if (name == QLatin1String("Glob") || name == QLatin1String("Grep")) {
        // Either part may be missing; the joiner appears only between two, as in "*.h  in  ~/src".
        QStringList parts;
        if (const auto pattern = text("pattern"))
            parts << *pattern;
        if (const auto path = text("path"))
            parts << abbreviatePath(*path);
        return parts.join(QStringLiteral("  in  "));
    }
    if (name == QLatin1String("Task") || name == QLatin1String("Agent"))
        return text("description").value_or(text("subagent_type").value_or(QString()));
    if (name == QLatin1String("WebFetch"))
        return text("url").value_or(QString());
    if (name == QLatin1String("WebSearch"))
        return text("query").value_or(QString());
    if (name == QLatin1String("TodoWrite")) {
        const QJsonValue todos = input.value(QStringLiteral("todos"));
        // Anything but an array counts as no items, giving "0 items".
        const qsizetype n = todos.isArray() ? todos.toArray().size() : 0;
        return n == 1 ? QStringLiteral("1 item") : QString::number(n) + QStringLiteral(" items");
    }
    return fallbackSummary(input);
}

QString ToolSummarizer::prettyJson(const QJsonValue &value)
{
    QString out;
    writePretty(value, 0, out);
    return out;
}

QString ToolSummarizer::detail(const QJsonObject &input)
{
    // An empty object would otherwise print as braces around a blank line.
    if (input.isEmpty())
        return {};
    const QString pretty = prettyJson(input);
    // A text of exactly 4000 is left whole; a longer one keeps 4000 and gains the ellipsis.
    if (GraphemeText::count(pretty) > 4000)
        return GraphemeText::left(pretty, 4000) + QStringLiteral("\u2026");
    return pretty;
}
