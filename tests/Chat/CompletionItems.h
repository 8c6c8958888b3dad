#pragma once
// Completion items for the tests, and their titles for comparing lists.

#include "Chat/ChatCompletionItem.h"

#include <QStringList>

namespace CompletionItems {
inline QStringList titles(const QList<ChatCompletionItem> &items)
{
    QStringList out;
    for (const ChatCompletionItem &item : items)
        out << item.title;
    return out;
}

// File items as the file source makes them.
inline QList<ChatCompletionItem> files(const QStringList &paths)
{
    QList<ChatCompletionItem> items;
    for (const QString &path : paths)
        items.append({ChatCompletionItem::Kind::file, path, QString(), QLatin1Char('@') + path + QLatin1Char(' ')});
    return items;
}
}
