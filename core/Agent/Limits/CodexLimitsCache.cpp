/*
 * Converts the two limit windows and their fetch time to a small JSON object on disk and back.
 * Saving encodes first and touches the disk only when there is something to keep; loading hands
 * the file's bytes to the decoder, which wants a numeric fetch time and at least one window. Times
 * are stored as seconds since 1970, with a fraction where needed.
 */
#include "Agent/Limits/CodexLimitsCache.h"

#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"
#include "ProductIdentity.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
QJsonObject encodeWindow(const LimitWindow &window)
{
    QJsonObject object;
    object.insert(QStringLiteral("used_percent"), window.usedPercent);
    // Dividing by 1000.0 keeps the milliseconds: 1700000000500 ms is stored as 1700000000.5, which
    // dateFromSeconds() turns back into the same millisecond.
    if (window.resetsAt)
        object.insert(QStringLiteral("resets_at"), window.resetsAt->toMSecsSinceEpoch() / 1000.0);
    return object;
}

// false when present but malformed; the whole file then counts as undecodable.
bool decodeStoredWindow(const QJsonObject &stored, const QString &key, std::optional<LimitWindow> &window)
{
    const QJsonValue value = stored.value(key);
    // A missing or null key is a success that leaves the window unset, so a file with only one
    // window still loads.
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    const QJsonValue used = object.value(QStringLiteral("used_percent"));
    if (!used.isDouble())
        return false;
    LimitWindow decoded{used.toDouble(), std::nullopt};
    const QJsonValue resets = object.value(QStringLiteral("resets_at"));
    // A number outside the range of dateFromSeconds() only loses the reset time and the window
    // stays; a value of another type rejects the window.
    if (resets.isDouble())
        decoded.resetsAt = LimitsClock::dateFromSeconds(resets.toDouble());
    else if (!resets.isUndefined() && !resets.isNull())
        return false;
    // Assigned only after each check has passed, so a failure leaves the caller's value untouched.
    window = decoded;
    return true;
}
}

CodexLimitsCache CodexLimitsCache::standard()
{
    return CodexLimitsCache(ProductIdentity::current().configDirPath() + QStringLiteral("/codex_limits.json"));
}

std::optional<QByteArray> CodexLimitsCache::encode(const AgentLimits &limits, LimitsTime fetchedAt)
{
    if (limits.isEmpty())
        return std::nullopt;
    QJsonObject object; // QJsonObject keeps its keys sorted
    object.insert(QStringLiteral("fetched_at"), LimitsClock::secondsSinceEpoch(fetchedAt));
    if (limits.fiveHour)
        object.insert(QStringLiteral("five_hour"), encodeWindow(*limits.fiveHour));
    if (limits.weekly)
        object.insert(QStringLiteral("weekly"), encodeWindow(*limits.weekly));
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

std::optional<CodexLimitsCache::Entry> CodexLimitsCache::decode(const QByteArray &data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue fetched = object.value(QStringLiteral("fetched_at"));
    if (!fetched.isDouble())
        return std::nullopt;
    Entry entry{{}, LimitsClock::fromSecondsSinceEpoch(fetched.toDouble())};
    if (!decodeStoredWindow(object, QStringLiteral("five_hour"), entry.limits.fiveHour)
        || !decodeStoredWindow(object, QStringLiteral("weekly"), entry.limits.weekly))
        return std::nullopt;
    // Two absent windows are not malformed, so an object with nothing but "fetched_at" gets this
    // far and is turned away here.
    if (entry.limits.isEmpty())
        return std::nullopt;
    // The mark is not part of the stored object; it is set on each decode.
    entry.limits.stale = true;
    return entry;
}

void CodexLimitsCache::save(const AgentLimits &limits, LimitsTime fetchedAt) const
{
    const std::optional<QByteArray> bytes = encode(limits, fetchedAt);
    if (!bytes)
        return;
    // The folder must exist before the write, which may be the first one on this machine.
    AtomicFile::makeDirs(QFileInfo(m_filePath).absolutePath());
    AtomicFile::write(m_filePath, *bytes, 0600);
}

std::optional<CodexLimitsCache::Entry> CodexLimitsCache::load() const
{
    // Our own file: a link or FIFO in its place is damage, not a cache.
    const std::optional<QByteArray> content = RegularFile::readAll(m_filePath, RegularFile::Links::refuse,
                                                                   RegularFile::settingsFileLimit).data;
    if (!content)
        return std::nullopt;
    return decode(*content);
}
