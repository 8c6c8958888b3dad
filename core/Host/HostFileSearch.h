#pragma once
// The "@" completion of a remote composer: a folder's files ranked for the typed text,
// one listing of a folder serving every search typed within 5 seconds of it.

#include "Platform/SerialQueue.h"

#include <QHash>
#include <QJsonObject>
#include <QStringList>

#include <functional>

class HostFileSearch
{
public:
    static constexpr qint64 cacheMs = 5000;

    HostFileSearch();
    ~HostFileSearch(); // runs the queued searches first

    // The folder's files as paths relative to it: git's tracked files, else a walk. Tests
    // replace it; it runs on the search queue.
    std::function<QStringList(const QString &dir)> lister;

    // Main thread; replies from the queue, never with an error.
    void search(const QString &dir, const QString &query, int limit, std::function<void(const QJsonObject &)> reply);

    // {"files": the first `limit` matches, "truncated": more matched}.
    static QJsonObject rank(const QStringList &paths, const QString &query, int limit);

private:
    struct Listing
    {
        qint64 at = 0; // milliseconds since 1970
        QStringList paths;
    };
    QHash<QString, Listing> m_cache; // the queue's only
    SerialQueue m_queue{QStringLiteral("quorvane.host-file-search")};
};
