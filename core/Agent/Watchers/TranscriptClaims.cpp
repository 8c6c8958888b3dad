/*
 * Keeps two process-wide tables under one mutex: the single owner of each transcript path, and the
 * owners waiting in each folder. Every lookup goes through the same path cleaning.
 */
#include "Agent/Watchers/TranscriptClaims.h"

#include <QDir>
#include <QHash>

#include <mutex>

namespace {

std::mutex &lock()
{
    static std::mutex m;
    return m;
}

QHash<QString, QUuid> &holders()
{
    static QHash<QString, QUuid> h;
    return h;
}

QMultiHash<QString, QUuid> &waiters()
{
    static QMultiHash<QString, QUuid> w;
    return w;
}

QString key(const QString &path)
{
    // Textual only: "/a/./b//c" and "/a/b/c" share a key, but a symlink and its target do not.
    return QDir::cleanPath(path);
}

}

bool TranscriptClaims::claim(const QString &path, const QUuid &owner)
{
    const std::lock_guard<std::mutex> guard(lock());
    const auto it = holders().constFind(key(path));
    // An owner claiming its own path again succeeds; check and insert share one lock, so two
    // owners cannot both win.
    if (it != holders().cend() && *it != owner)
        return false;
    holders().insert(key(path), owner);
    return true;
}

void TranscriptClaims::release(const QString &path, const QUuid &owner)
{
    const std::lock_guard<std::mutex> guard(lock());
    const auto it = holders().find(key(path));
    if (it != holders().end() && *it == owner)
        holders().erase(it);
}

bool TranscriptClaims::heldByOther(const QString &path, const QUuid &owner)
{
    const std::lock_guard<std::mutex> guard(lock());
    const auto it = holders().constFind(key(path));
    return it != holders().cend() && *it != owner;
}

void TranscriptClaims::setWaiting(const QString &folder, const QUuid &owner, bool waiting)
{
    const std::lock_guard<std::mutex> guard(lock());
    // Removing first keeps one entry per owner when waiting is set twice.
    waiters().remove(key(folder), owner);
    if (waiting)
        waiters().insert(key(folder), owner);
}

bool TranscriptClaims::otherWaiting(const QString &folder, const QUuid &owner)
{
    const std::lock_guard<std::mutex> guard(lock());
    // Entries of equal key are adjacent in a QMultiHash, so the walk ends at the first different
    // key.
    for (auto it = waiters().constFind(key(folder)); it != waiters().cend() && it.key() == key(folder); ++it) {
        if (*it != owner)
            return true;
    }
    return false;
}
