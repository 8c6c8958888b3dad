#include "Host/HostFileSearch.h"

#include "Chat/ChatCompletionFilter.h"
#include "Chat/FileCompletionSource.h"
#include "Platform/MonotonicClock.h"

#include <QJsonArray>

#include <chrono>

HostFileSearch::HostFileSearch()
{
    lister = [](const QString &dir) {
        QStringList paths;
        for (const ChatCompletionItem &item : FileCompletionSource::load(dir))
            paths << item.title;
        return paths;
    };
}

HostFileSearch::~HostFileSearch() = default;

void HostFileSearch::search(const QString &dir, const QString &query, int limit,
                            std::function<void(const QJsonObject &)> reply)
{
    m_queue.async([this, dir, query, limit, reply] {
        // Aged on the monotonic clock: with the wall clock set back, a listing stayed in
        // use, new files missing from it, until the clock caught up again.
        const qint64 now = MonotonicClock::nowMs();
        auto found = m_cache.find(dir);
        if (found == m_cache.end() || now - found->at >= cacheMs)
            found = m_cache.insert(dir, Listing{now, lister(dir)});
        reply(rank(found->paths, query, limit));
    });
}

QJsonObject HostFileSearch::rank(const QStringList &paths, const QString &query, int limit)
{
    QList<ChatCompletionItem> items;
    items.reserve(paths.size());
    for (const QString &path : paths)
        items << ChatCompletionItem{ChatCompletionItem::Kind::file, path, QString(),
                                    QLatin1Char('@') + path + QLatin1Char(' ')};
    const QList<ChatCompletionItem> matched = ChatCompletionFilter::filter(items, query, limit + 1);
    QJsonArray files;
    for (qsizetype i = 0; i < matched.size() && i < limit; ++i)
        files << matched.at(i).title;
    return {{QStringLiteral("files"), files}, {QStringLiteral("truncated"), matched.size() > limit}};
}
