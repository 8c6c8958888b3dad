#pragma once
// The pooled link to one host-mode machine. Speaks the host protocol (one JSON object per
// line) over a transport it builds afresh for every attempt: greets with a hello, numbers
// requests and matches replies, hands events on, pings while up, and while the link is
// wanted reconnects after every failure with a growing delay. Main thread only; the
// transport's callbacks hop here carrying the generation of the link they belong to.
// request() and reconnectNow() are virtual so tests can put a scripted client in its place.

#include "Remote/HostTransport.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace HostProtocol {
class LineSplitter;
}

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

    // The host's answer to the hello.
    struct HelloInfo
    {
        qint64 protocolVersion = 0;
        qint64 minProtocol = 0;
        QString appVersion;
        QString appBuild;
        QString fingerprint;
        QString hostName;
        qint64 pid = 0;
        // None without an integer "protocol".
        static std::optional<HelloInfo> fromResult(const QJsonObject &result);
        bool operator==(const HelloInfo &other) const = default;
    };

    using TransportFactory = std::function<HostTransportResult()>;

    static constexpr double defaultTimeout = 25;
    static constexpr int protocolVersion = 1;
    static constexpr qsizetype maxLineBytes = 8 * 1024 * 1024;
    // The most bytes a link's transport hands over before the main thread has taken them;
    // past it the transport's reader waits, and a flooding host fills its own pipe.
    static constexpr qsizetype maxBacklogBytes = 2 * maxLineBytes;

    // A client without a transport factory: it never opens a link (tests script it).
    explicit HostClient(QObject *parent = nullptr);
    HostClient(const QString &label, const QList<double> &backoff, double pingInterval, double requestTimeout,
               TransportFactory makeTransport, QObject *parent = nullptr);
    ~HostClient() override;

    QString label() const { return m_label; }
    // "Quorvane " + the app's version, or "Quorvane dev".
    QString clientName() const { return m_clientName; }
    State state() const { return m_state; }
    // offline: the reason; hostUnavailable and versionMismatch: the state's text.
    QString stateText() const { return m_stateText; }
    // offline: seconds until the next attempt.
    double retryDelay() const { return m_retryDelay; }
    // "Offline — reconnecting in 2 s (reason)", "Connected", ...
    QString summary() const;
    static QString summary(State state, const QString &text, double retryDelay);
    // Sets the state; a change is logged, recorded and signalled once.
    void setState(State state, const QString &text = QString(), double retryDelay = 0);
    // The hello of the link that last reached connected.
    std::optional<HelloInfo> hello() const { return m_hello; }
    bool isWanted() const { return m_wanted; }
    // The link's reader waits for the main thread to take what it handed over.
    bool isHoldingBack() const;
    // ssh refused the host's key at the last attempt: a changed key or one never trusted.
    // No retry is scheduled then (only the owner can settle it); reconnectNow() tries again.
    enum class KeyProblem { none, unknown, changed };
    KeyProblem keyProblem() const { return m_keyProblem; }
    static KeyProblem keyProblemOf(const std::optional<QString> &reason);

    // One request; the completion runs on the main thread, once, never inside this call.
    // Without a connected link it fails with "offline" and nothing is written. No timeout
    // means the client's default; 0 or less means none.
    virtual void request(const QString &method, const QJsonObject &params, std::optional<double> timeout,
                         Completion completion);
    // Wanted and idle or in a version mismatch: opens at once. Waiting for a retry: opens
    // at once with the back-off started over. Up or coming up: nothing.
    virtual void reconnectNow();
    // Wants the link; opens it when idle or in a version mismatch.
    void connect();
    // Not wanted any more: pending requests fail offline, the link closes, state idle.
    void disconnect();

Q_SIGNALS:
    // The state, its text or its retry delay changed.
    void stateChanged();
    // Every event object the host sends, error events included.
    void eventReceived(const QJsonObject &event);

protected:
    // For a scripted client in tests: the hello its host answered with.
    void setHello(const std::optional<HelloInfo> &hello) { m_hello = hello; }

private:
    void openTransport();
    void sendHello(quint64 generation);
    void helloAnswered(quint64 generation, const Reply &reply);
    void received(quint64 generation, const QByteArray &chunk);
    void handle(const QJsonObject &object);
    void linkEnded(quint64 generation, const std::optional<QString> &reason);
    void tearDown();
    void scheduleRetry(const std::optional<QString> &reason);
    void armTimeout(qint64 id, quint64 generation, std::optional<double> timeout);
    void armPing();
    void send(const QJsonObject &message);
    void logState();
    void closeIntake();

    QString m_label;
    TransportFactory m_makeTransport;
    QList<double> m_backoff;
    double m_pingInterval = 20;
    double m_requestTimeout = defaultTimeout;
    QString m_clientName;
    State m_state = State::idle;
    QString m_stateText;
    double m_retryDelay = 0;
    std::optional<HelloInfo> m_hello;
    std::unique_ptr<HostTransport> m_transport;
    struct Intake;
    std::shared_ptr<Intake> m_intake; // of the current link
    quint64 m_generation = 0;
    qint64 m_nextID = 1;
    QMap<qint64, Completion> m_pending;
    std::unique_ptr<HostProtocol::LineSplitter> m_splitter;
    int m_failures = 0;
    bool m_wanted = false;
    QTimer *m_retryTimer = nullptr;
    QTimer *m_pingTimer = nullptr;
    std::optional<QString> m_hostRefusal;
    KeyProblem m_keyProblem = KeyProblem::none;
};
