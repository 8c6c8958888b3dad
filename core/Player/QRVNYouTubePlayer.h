#pragma once
// The media player at the foot of the right column. This build has no player yet: the
// view is an empty strip that owns its height (42 pixels, the player's collapsed size),
// so the column that holds it sets none, and logs once that the player is missing.

#include <QWidget>

class QRVNYouTubePlayer : public QWidget
{
public:
    static constexpr int collapsedHeight = 42;
    explicit QRVNYouTubePlayer(QWidget *parent = nullptr);
};
