#include "Remote/HostClient.h"

#include "Platform/NotInThisBuild.h"

#include <QPointer>
#include <QTimer>

QString HostClient::RequestError::localizedDescription() const
{
    switch (kind) {
    case Kind::host:
        return hostText;
    case Kind::offline:
        return QStringLiteral("not connected to the host");
    case Kind::timedOut:
        return QStringLiteral("the host did not answer in time");
    case Kind::malformed:
        return QStringLiteral("malformed answer from the host");
    }
    return {};
}

void HostClient::setState(State state, const QString &text, double retryDelay)
{
    if (m_state == state && m_stateText == text && m_retryDelay == retryDelay)
        return;
    m_state = state;
    m_stateText = text;
    m_retryDelay = retryDelay;
    Q_EMIT stateChanged();
}

void HostClient::request(const QString &, const QJsonObject &, std::optional<double>, Completion completion)
{
    // Never connected: answer as a client that is offline would, on a later turn.
    QTimer::singleShot(0, this, [completion = std::move(completion)] {
        if (completion)
            completion(Reply{std::nullopt, RequestError{RequestError::Kind::offline, QString()}});
    });
}

void HostClient::reconnectNow()
{
    NotInThisBuild::logOnce(QStringLiteral("HostClient"));
}

#include "moc_HostClient.cpp"
