#include "Player/PlayerEngine.h"

#include <QTimer>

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
