#pragma once
// The usage watcher of one Claude Code session, over its transcript. For now it holds only
// the mapping from a full Claude model identifier to the short family name shown to the
// owner, which the model catalog shares with it.

#include <QString>

class SessionJSONLWatcher
{
public:
    // The identifier in lower case, or "fable", "opus", "haiku" or "sonnet" (tested in
    // this order) when the lower-case form contains that word.
    static QString shortModelName(const QString &modelID);
};
