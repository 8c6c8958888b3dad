#include "Player/PlayerEngine.h"

#include "Theme.h"
#include "WindowText.h"

#include <QRect>
#include <QTimer>
#include <QWidget>

QRect PlayerEngine::pictureRect()
{
    return QRect(0, 0, 160, 90);
}

QWidget *PlayerEngine::makeCover(QWidget *host)
{
    auto *cover = new QWidget(host);
    cover->setGeometry(pictureRect());
    WindowText::setBackground(cover, Theme::surface1());
    cover->show();
    // Goes beneath the siblings present now; a picture has to be lowered after this to lie under
    // the cover.
    cover->lower();
    return cover;
}

UnavailablePlayerEngine::UnavailablePlayerEngine(const QString &reason, QObject *parent)
    : PlayerEngine(parent)
    , m_reason(reason)
{
    QTimer::singleShot(0, this, [this] { Q_EMIT ready(); });
}

void UnavailablePlayerEngine::load(const QString &)
{
    QTimer::singleShot(0, this, [this] { Q_EMIT errorOccurred(m_reason); });
}

void UnavailablePlayerEngine::poll(std::function<void(const QString &)> answer)
{
    answer(QStringLiteral(R"({"t":0,"d":0})"));
}

#include "moc_PlayerEngine.cpp"
