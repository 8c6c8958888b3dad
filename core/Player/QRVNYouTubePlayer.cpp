#include "Player/QRVNYouTubePlayer.h"

#include "Platform/NotInThisBuild.h"

QRVNYouTubePlayer::QRVNYouTubePlayer(QWidget *parent)
    : QWidget(parent)
{
    setFixedHeight(collapsedHeight);
    NotInThisBuild::logOnce(QStringLiteral("QRVNYouTubePlayer"));
}
