#pragma once
// The form of an agent tool's own conversation id (UUID-like: letters, digits, ".", "_",
// "-"; never a leading "-" or "."). Ids come from saved tabs and transcripts, so anything
// else could become an option of the tool or a path outside its folder.

#include <QString>

namespace AgentConversationID {
// [A-Za-z0-9][A-Za-z0-9._-]{0,127}
bool isAcceptable(const QString &id);
}
