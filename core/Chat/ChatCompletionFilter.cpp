#include "ChatCompletionFilter.h"

namespace {
QString matchKey(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C).toLower();
}
}

QList<ChatCompletionItem> ChatCompletionFilter::filter(const QList<ChatCompletionItem> &items, const QString &query,
                                                       int limit)
{
    if (limit <= 0)
        return {};
    if (query.isEmpty())
        return items.mid(0, limit);
    const QString wanted = matchKey(query);
    QList<ChatCompletionItem> prefix;
    QList<ChatCompletionItem> inside;
    for (const ChatCompletionItem &item : items) {
        const QString title = item.title.startsWith(QLatin1Char('/')) ? item.title.mid(1) : item.title;
        const QString candidate = matchKey(title);
        if (candidate.startsWith(wanted)) {
            prefix << item;
            // The prefix group alone fills the result: nothing later can enter it.
            if (prefix.size() >= limit)
                break;
        } else if (inside.size() < limit && candidate.contains(wanted)) {
            inside << item;
        }
    }
    prefix += inside;
    return prefix.mid(0, limit);
}
