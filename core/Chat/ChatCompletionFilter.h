#pragma once
// Ranks completion items for what has been typed: titles that begin with the query
// first, then titles that contain it, each group in the list's own order. Case- and
// composition-blind; no fuzzy matching. Any thread.

#include "ChatCompletionItem.h"

#include <QList>
#include <QString>

namespace ChatCompletionFilter {
// An empty query keeps the first `limit` items as they are. A command's "/" is not matched.
QList<ChatCompletionItem> filter(const QList<ChatCompletionItem> &items, const QString &query, int limit);
}
