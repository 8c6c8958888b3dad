#pragma once
// Where the slash commands of the composer's "/" menu come from: the built-in commands,
// the skills folder, the user's and the project's command folders, merged into one
// alphabetical list in which a project command shadows a user command, a user command a
// skill and a skill a built-in. They read the file system: call them off the main thread.

#include "ChatCompletionItem.h"

#include <QList>
#include <QString>

namespace BuiltinCommandSource {
// The seven commands every agent session knows, in their fixed order.
const QList<ChatCompletionItem> &items();
}

namespace CommandCompletionSource {
// The user's command folder: the home folder followed by "/.claude/commands".
const QString &defaultDirectory();
// One userCommand item per entry "<name>.md" of the folder (not its sub-folders).
QList<ChatCompletionItem> load(const QString &directory);
}

namespace SkillCompletionSource {
// The home folder followed by "/.claude/skills".
const QString &defaultDirectory();
// One skillCommand item per sub-folder that holds a readable SKILL.md.
QList<ChatCompletionItem> load(const QString &directory);
}

namespace ChatCompletionSources {
QList<ChatCompletionItem> slashCommands(const ChatCompletionPaths &paths);
}
