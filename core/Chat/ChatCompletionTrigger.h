#pragma once
// What the text before the composer's cursor asks to complete: a slash command while the
// message begins with "/" and the cursor is in its first word, or a file after an "@"
// that starts the text or follows white space. Positions are UTF-16 units.

#include <QString>

#include <optional>

struct ChatCompletionTrigger
{
    enum class Kind { command, file };

    Kind kind = Kind::command;
    // What was typed after the "/" or "@", up to the cursor.
    QString query;
    // What acceptance replaces: from the start (command) or the "@" (file) to the cursor.
    int location = 0;
    int length = 0;

    bool operator==(const ChatCompletionTrigger &) const = default;
};

namespace ChatCompletionTriggerDetector {
// A cursor past the end counts as the end, a negative one as the start.
std::optional<ChatCompletionTrigger> trigger(const QString &text, int cursor);
}
