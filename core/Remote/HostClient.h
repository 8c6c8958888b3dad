#pragma once
// The pooled link to one host-mode machine: its connection state and its requests. This
// build has no host transport yet: the client never connects, so every request fails
// with "not connected to the host" and reconnecting logs that once. Tests replace
// request() with a recording fake.

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class HostClient : public QObject
{
    Q_OBJECT
public:
    enum class State { offline, hostUnavailable, versionMismatch, idle, connecting, connected };

    struct RequestError
    {
        enum class Kind { host, offline, timedOut, malformed };
        Kind kind = Kind::offline;
        QString hostText; // the host's own error text, for Kind::host

        QString localizedDescription() const;
        bool operator==(const RequestError &other) const = default;
    };
    // The result object on success, else the error.
    struct Reply
    {
        std::optional<QJsonValue> result;
        std::optional<RequestError> error;
    };
    using Completion = std::function<void(const Reply &)>;

    static constexpr double defaultTimeout = 25;

    using QObject::QObject;
    State state() const { return m_state; }
    // offline: the reason; hostUnavailable and versionMismatch: the state's text.
    QString stateText() const { return m_stateText; }
    // offline: seconds until the next attempt.
    double retryDelay() const { return m_retryDelay; }
    void setState(State state, const QString &text = QString(), double retryDelay = 0);

    // One request; the completion runs later on the main thread, never synchronously.
    virtual void request(const QString &method, const QJsonObject &params, std::optional<double> timeout,
                         Completion completion);
    virtual void reconnectNow();

Q_SIGNALS:
    // The state, its text or its retry delay changed.
    void stateChanged();

private:
    State m_state = State::idle;
    QString m_stateText;
    double m_retryDelay = 0;
};
