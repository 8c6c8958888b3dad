#pragma once
// One entry of the composer's completion menu (a slash command or a project file), the
// folders the slash list reads, and the one string order the lists are sorted in.

#include <QList>
#include <QString>

#include <optional>

struct ChatCompletionItem
{
    // Where the item came from; the order is the declaration order.
    enum class Kind { builtinCommand, skillCommand, userCommand, file };

    Kind kind = Kind::file;
    // The only text the filter matches: "/" and a command's name, or a project-relative path.
    QString title;
    // A command's one-line description; empty for files.
    QString subtitle;
    // What replaces the trigger on acceptance, ending in one blank.
    QString insertText;

    bool operator==(const ChatCompletionItem &) const = default;
};

struct ChatCompletionPaths
{
    QString skillsDirectory;
    QString userCommandsDirectory;
    // None when the chat has no project folder.
    std::optional<QString> projectCommandsDirectory;

    bool operator==(const ChatCompletionPaths &) const = default;
};

namespace ChatCompletionOrder {
// Ascending string order: code points of the canonically composed (NFC) forms, so for
// ASCII "-" and "." before digits, digits before upper case, upper before lower case.
bool precedes(const QString &a, const QString &b);
// Sorts in that order, stably.
void sort(QStringList &names);
void sortByTitle(QList<ChatCompletionItem> &items);
}
