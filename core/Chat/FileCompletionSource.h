#pragma once
// The "@" menu's list of a project's files: git's tracked files, or, where git does not
// answer, a walk of the folder that skips hidden entries and build and dependency
// folders. At most kLimit paths. Blocks for up to the git limit (5 s) or a long walk:
// call it off the main thread.

#include "ChatCompletionItem.h"

#include <QList>
#include <QSet>
#include <QString>

namespace FileCompletionSource {
inline constexpr int kLimit = 20000;

// Folder names the walk never enters, at any depth.
const QSet<QString> &skippedDirectories();

QList<ChatCompletionItem> load(const QString &projectDir);
}
