#pragma once
// A crown answer as the chat shows it: prose blocks and fenced code blocks, and inside
// prose the inline styles of CommonMark (emphasis, strong emphasis, code spans, links,
// autolinks, backslash escapes) plus "~~" strikethrough. Block syntax other than fences
// and all white space stay as typed. Never fails: what does not parse stays text.

#include <QList>
#include <QString>

#include <optional>

namespace ChatMarkdown {

struct Block
{
    enum class Kind { text, code };
    Kind kind = Kind::text;
    QString text;
    std::optional<QString> language; // code only; what followed the opening fence

    static Block prose(const QString &text) { return {Kind::text, text, std::nullopt}; }
    static Block code(const QString &text, const std::optional<QString> &language)
    {
        return {Kind::code, text, language};
    }
    bool operator==(const Block &other) const = default;
};

struct Run
{
    QString text;
    bool bold = false;
    bool italic = false;
    bool code = false;
    bool strike = false;
    QString link; // the destination, empty when the run is no link
    bool operator==(const Run &other) const = default;
};

QList<Block> blocks(const QString &message);
// Adjacent characters with the same styles form one run; no run is empty.
QList<Run> inlineRuns(const QString &prose);
// Only web addresses are offered as links; anything else stays text.
bool isWebLink(const QString &destination);

}
