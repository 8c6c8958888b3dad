#pragma once
// The player's recently played tracks, newest first, at most 50 with no two of the same
// id, kept in the user defaults under "QRVNPlayerHistory" as a JSON array.

#include "Player/YTTrack.h"

#include <QList>

class UserDefaults;

class PlayerHistory
{
public:
    static constexpr const char *key = "QRVNPlayerHistory";
    static constexpr int maxItems = 50;

    // Reads the stored list once; a stored element that is not a track is skipped.
    explicit PlayerHistory(UserDefaults &defaults);
    static PlayerHistory &shared();

    const QList<YTTrack> &items() const { return m_items; }
    // Puts the track first (dropping any other entry of its id), keeps 50, saves.
    void add(const YTTrack &track);

private:
    UserDefaults &m_defaults;
    QList<YTTrack> m_items;
};
