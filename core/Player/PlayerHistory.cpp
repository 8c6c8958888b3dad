/*
 * Keeps the recent tracks in memory and writes the whole list back on each add(); the stored array
 * is read only in the constructor.
 */
#include "Player/PlayerHistory.h"

#include "Platform/UserDefaults.h"

#include <QJsonArray>

PlayerHistory::PlayerHistory(UserDefaults &defaults)
    : m_defaults(defaults)
{
    const QJsonValue stored = m_defaults.value(QLatin1String(key));
    if (!stored.isArray())
        return;
    for (const QJsonValue &element : stored.toArray()) {
        if (auto track = YTTrack::fromJson(element.toObject()))
            m_items.append(*track);
    }
}

PlayerHistory &PlayerHistory::shared()
{
    static PlayerHistory history(UserDefaults::standard());
    return history;
}

void PlayerHistory::add(const YTTrack &track)
{
    // Removing before prepending moves a repeated track to the front: a, b, c plus b gives b, a,
    // c. The cut that follows drops the oldest.
    m_items.removeIf([&](const YTTrack &item) { return item.id == track.id; });
    m_items.prepend(track);
    if (m_items.size() > maxItems)
        m_items.resize(maxItems);
    QJsonArray array;
    for (const YTTrack &item : std::as_const(m_items))
        array.append(item.toJson());
    m_defaults.setValue(QLatin1String(key), array);
}
