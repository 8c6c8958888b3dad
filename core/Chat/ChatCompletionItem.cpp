#include "ChatCompletionItem.h"

#include <algorithm>

namespace {
// UTF-16 order puts U+E000..U+FFFF after the surrogates; code points put them before.
QList<uint> orderKey(const QString &s)
{
    return s.normalized(QString::NormalizationForm_C).toUcs4();
}
}

bool ChatCompletionOrder::precedes(const QString &a, const QString &b)
{
    return orderKey(a) < orderKey(b);
}

void ChatCompletionOrder::sort(QStringList &names)
{
    QList<std::pair<QList<uint>, QString>> keyed;
    keyed.reserve(names.size());
    for (const QString &name : std::as_const(names))
        keyed.append({orderKey(name), name});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &l, const auto &r) { return l.first < r.first; });
    for (qsizetype i = 0; i < keyed.size(); ++i)
        names[i] = keyed[i].second;
}

void ChatCompletionOrder::sortByTitle(QList<ChatCompletionItem> &items)
{
    QList<std::pair<QList<uint>, ChatCompletionItem>> keyed;
    keyed.reserve(items.size());
    for (const ChatCompletionItem &item : std::as_const(items))
        keyed.append({orderKey(item.title), item});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &l, const auto &r) { return l.first < r.first; });
    for (qsizetype i = 0; i < keyed.size(); ++i)
        items[i] = keyed[i].second;
}
