/*
 * Keeps one link to a host alive and matches its answers to requests. openTransport() starts a
 * transport and sends a hello; once that is accepted, request() may send, and each completion
 * waits in m_pending under its id until handle(), a timeout or tearDown() takes it out. The
 * transport's callbacks only post to the main thread, where the client's state is changed.
 * m_generation moves on whenever a link is opened or torn down, so anything posted for an earlier
 * link is recognised and dropped. A lost link goes through linkEnded() to scheduleRetry(), whose
 * timer opens the next one.
 */
#include "Remote/HostClient.h"

#include "Remote/SSHHostTransport.h"

#include "Diagnostics/Diag.h"
#include "Host/HostProtocol.h"
#include "Platform/BuildConstants.h"
#include "Platform/MainQueue.h"
#include "Platform/SystemLog.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace {
using RequestError = HostClient::RequestError;

RequestError offlineError()
{
    return RequestError{RequestError::Kind::offline, QString()};
}

// The far account's login shell runs the relay's command, and each shell words a missing
// executable its own way: bash "No such file or directory", zsh "no such file or
// directory: …", dash "exec: …: not found", tcsh "…: Command not found.".
bool namesMissingExecutable(const QString &line)
{
    return line.contains(QLatin1String("no such file or directory"), Qt::CaseInsensitive)
        || line.contains(QLatin1String("command not found"), Qt::CaseInsensitive)
        || line.endsWith(QLatin1String(": not found"));
}

// Replies name their request by an integer, or by a text of decimal digits with an
// optional sign.
std::optional<qint64> replyID(const QJsonValue &value)
{
    if (value.isString()) {
        static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
        const QString text = value.toString();
        if (!digits.match(text).hasMatch())
            return std::nullopt;
        bool ok = false;
        const qint64 id = text.toLongLong(&ok);
        // A number too large for 64 bits passes the pattern but fails the conversion, and then
        // names no request.
        return ok ? std::optional<qint64>(id) : std::nullopt;
    }
    return HostProtocol::integer(value);
}

// Back on the main thread, for the client if it still exists.
void hop(const QPointer<HostClient> &client, std::function<void(HostClient *)> fn)
{
    // Posted to the application object, not to the client, which may be gone by then; the QPointer
    // is looked at only on the main thread, when the call runs. Chunks are posted to the same
    // object, so the end of a link comes after the data read before it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [client, fn = std::move(fn)] {
            if (client)
                fn(client.data());
        },
        Qt::QueuedConnection);
}
}

// What a link's transport has handed over and the main thread not yet taken. The reader
// waits while too much is outstanding, so a host that floods the link fills its own pipe
// instead of this process's memory; the link's end releases it.
struct HostClient::Intake
{
    std::mutex lock;
    std::condition_variable room;
    // Bytes handed over by the transport and not yet taken on the main thread.
    qint64 outstanding = 0;
    bool open = true;
    bool waiting = false;

    // Must be called before the chunk is posted, or taken() could run first and bring the count
    // below zero.
    void handedOver(qint64 bytes)
    {
        std::lock_guard guard(lock);
        outstanding += bytes;
    }
    void taken(qint64 bytes)
    {
        std::lock_guard guard(lock);
        outstanding -= bytes;
        if (outstanding <= maxBacklogBytes)
            room.notify_all();
    }
    void close()
    {
        std::lock_guard guard(lock);
        // Stays false for good: each link gets an Intake of its own, and a late waitForRoom() on
        // this one returns at once.
        open = false;
        room.notify_all();
    }
    bool isWaiting()
    {
        std::lock_guard guard(lock);
        return waiting;
    }
    // On the transport's thread; a transport that delivers on the main thread would wait
    // for itself there.
    void waitForRoom()
    {
        if (MainQueue::isMainThread())
            return;
        std::unique_lock guard(lock);
        // Set and cleared under the lock, which wait() gives up only if it really blocks, so
        // isWaiting() does not see true when there was room all along.
        waiting = true;
        room.wait(guard, [this] { return !open || outstanding <= maxBacklogBytes; });
        waiting = false;
    }
};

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

std::optional<HostClient::HelloInfo> HostClient::HelloInfo::fromResult(const QJsonObject &result)
{
    const std::optional<qint64> protocol = HostProtocol::integer(result.value(QStringLiteral("protocol")));
    // The protocol number is the one field a hello must have. Without min_protocol the host is
    // taken to speak that single version; missing texts stay empty and a missing pid is 0.
    if (!protocol)
        return std::nullopt;
    HelloInfo info;
    info.protocolVersion = *protocol;
    info.minProtocol = HostProtocol::integer(result.value(QStringLiteral("min_protocol"))).value_or(*protocol);
    info.appVersion = result.value(QStringLiteral("app_version")).toString();
    info.appBuild = result.value(QStringLiteral("app_build")).toString();
    info.fingerprint = result.value(QStringLiteral("fingerprint")).toString();
    info.hostName = result.value(QStringLiteral("host")).toString();
    info.pid = HostProtocol::integer(result.value(QStringLiteral("pid"))).value_or(0);
    return info;
}

HostClient::HostClient(QObject *parent)
    : HostClient(QString(), {}, 0, defaultTimeout, nullptr, parent)
{
}

HostClient::HostClient(const QString &label, const QList<double> &backoff, double pingInterval, double requestTimeout,
                       TransportFactory makeTransport, QObject *parent)
    : QObject(parent)
    , m_label(label)
    , m_makeTransport(std::move(makeTransport))
    , m_backoff(backoff)
    , m_pingInterval(pingInterval)
    , m_requestTimeout(requestTimeout)
    , m_splitter(std::make_unique<HostProtocol::LineSplitter>(maxLineBytes))
    , m_retryTimer(new QTimer(this))
    , m_pingTimer(new QTimer(this))
{
    const QString version = QString::fromUtf8(BuildConstants::version);
    m_clientName = QStringLiteral("Quorvane ") + (version.isEmpty() ? QStringLiteral("dev") : version);
    m_retryTimer->setSingleShot(true);
    QObject::connect(m_retryTimer, &QTimer::timeout, this, [this] {
        // Checked again because an observer of stateChanged may call disconnect() before
        // scheduleRetry() gets to start the timer.
        if (m_wanted)
            openTransport();
    });
    QObject::connect(m_pingTimer, &QTimer::timeout, this,
                     [this] { request(QStringLiteral("ping"), {}, std::nullopt, nullptr); });
}

bool HostClient::isHoldingBack() const
{
    return m_intake && m_intake->isWaiting();
}

void HostClient::closeIntake()
{
    // Before the transport goes: a reader waiting here holds it (the FD transport's
    // hand-over lock), and nobody would take what it waits for.
    if (m_intake)
        std::exchange(m_intake, nullptr)->close();
}

HostClient::~HostClient()
{
    m_retryTimer->stop();
    m_pingTimer->stop();
    // Completions may reach back into the client: none runs from here.
    m_pending.clear();
    // Makes whatever the closing transport still posts stale.
    ++m_generation;
    closeIntake();
    if (m_transport)
        m_transport->close();
}

QString HostClient::summary() const
{
    return summary(m_state, m_stateText, m_retryDelay);
}

QString HostClient::summary(State state, const QString &text, double retryDelay)
{
    switch (state) {
    case State::offline: {
        QString line = QStringLiteral("Offline");
        if (retryDelay > 0)
            line += QStringLiteral(" — reconnecting in ") + QString::number(qint64(std::ceil(retryDelay)))
                  + QStringLiteral(" s");
        else
            line += QStringLiteral(" — reconnecting");
        if (!text.isEmpty())
            line += QStringLiteral(" (") + text + QLatin1Char(')');
        return line;
    }
    case State::hostUnavailable:
        return QStringLiteral("Host mode unavailable: ") + text;
    case State::versionMismatch:
        return QStringLiteral("Version mismatch: ") + text;
    case State::idle:
        return QStringLiteral("Not connected");
    case State::connecting:
        return QStringLiteral("Connecting…");
    case State::connected:
        return QStringLiteral("Connected");
    }
    return {};
}

void HostClient::setState(State state, const QString &text, double retryDelay)
{
    // Repeating the same state, text and delay neither logs nor signals.
    if (m_state == state && m_stateText == text && m_retryDelay == retryDelay)
        return;
    m_state = state;
    m_stateText = text;
    m_retryDelay = retryDelay;
    logState();
    // Emitted last, with all three fields in place. Observers may call back into the client, so
    // code that goes on after setState() has to allow for a changed link.
    Q_EMIT stateChanged();
}

void HostClient::logState()
{
    SystemLog::write(m_state == State::connected || m_state == State::idle || m_state == State::connecting
                         ? SystemLog::Level::Info
                         : SystemLog::Level::Warning,
                     QStringLiteral("HostClient"),
                     QStringLiteral("[HostClient ") + m_label + QStringLiteral("] ") + summary());
    const QString subsystem = QStringLiteral("HostClient");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const Diag::Details host{{QStringLiteral("host"), m_label}};
    switch (m_state) {
    case State::connected:
        Diag::log(DiagLevel::info, QStringLiteral("host_link_connected"), subsystem, QStringLiteral("connected to the host"),
                  host);
        break;
    case State::offline:
        // The key holds the label and the reason, so a new reason, or another host's link, is
        // judged separately from one already logged.
        if (Diag::shouldLog(QStringLiteral("host_link_offline:") + m_label + QLatin1Char(':') + m_stateText, 600, now)) {
            Diag::Details details = host;
            details.insert(QStringLiteral("reason"), m_stateText);
            Diag::log(DiagLevel::warning, QStringLiteral("host_link_offline"), subsystem,
                      QStringLiteral("link to the host is down"), details);
        }
        break;
    case State::hostUnavailable:
        if (Diag::shouldLog(QStringLiteral("host_unavailable:") + m_label + QLatin1Char(':') + m_stateText, 600, now))
            Diag::log(DiagLevel::error, QStringLiteral("host_unavailable"), subsystem,
                      QStringLiteral("host mode unavailable: ") + m_stateText, host);
        break;
    case State::versionMismatch:
        Diag::log(DiagLevel::error, QStringLiteral("host_version_mismatch"), subsystem,
                  QStringLiteral("host protocol mismatch: ") + m_stateText, host);
        break;
    case State::idle:
    case State::connecting:
        break;
    }
}

void HostClient::connect()
{
    m_wanted = true;
    // While offline or unavailable this does not cut the wait short; reconnectNow() does that.
    // After a version mismatch it is the way to try again, as helloAnswered() has cleared
    // m_wanted.
    if (m_state == State::idle || m_state == State::versionMismatch)
        openTransport();
}

void HostClient::reconnectNow()
{
    if (!m_wanted) {
        connect();
        return;
    }
    if (m_state == State::connecting || m_state == State::connected)
        return;
    // A pending retry would otherwise open the link a second time. Resetting the failures makes
    // the backoff start from its first step again.
    m_retryTimer->stop();
    m_failures = 0;
    openTransport();
}

void HostClient::disconnect()
{
    // Cleared before tearDown(), whose completions run at once, so that a retry is no longer
    // wanted by then.
    m_wanted = false;
    m_retryTimer->stop();
    tearDown();
    setState(State::idle);
}

void HostClient::openTransport()
{
    tearDown();
    const quint64 g = ++m_generation;
    // What the last link left behind must not colour this one: an old refusal would turn a plain
    // loss into hostUnavailable, and half a line in the old splitter would be joined to the first
    // new one.
    m_hostRefusal.reset();
    m_keyProblem = KeyProblem::none;
    m_splitter = std::make_unique<HostProtocol::LineSplitter>(maxLineBytes);
    setState(State::connecting);
    if (g != m_generation)
        return; // an observer of the state change opened or closed meanwhile
    if (!m_makeTransport) {
        scheduleRetry(QStringLiteral("no way to reach this host"));
        return;
    }
    HostTransportResult made = m_makeTransport();
    if (!made.transport) {
        scheduleRetry(made.error);
        return;
    }
    m_transport = std::move(made.transport);
    const QPointer<HostClient> self(this);
    auto intake = std::make_shared<Intake>();
    m_intake = intake;
    const std::optional<QString> failed = m_transport->start(
        [self, g, intake](const QByteArray &chunk) {
            // Counted first, then posted, and only then waited for: the chunk that goes over the
            // limit is already on its way to the main thread, so the wait can end.
            intake->handedOver(chunk.size());
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, g, chunk, intake] {
                    // Runs even when the client is gone or the link is stale, since the reader may
                    // be waiting for these bytes to be taken.
                    intake->taken(chunk.size());
                    if (self)
                        self->received(g, chunk);
                },
                Qt::QueuedConnection);
            intake->waitForRoom();
        },
        [self, g](const std::optional<QString> &reason) {
            hop(self, [g, reason](HostClient *c) { c->linkEnded(g, reason); });
        });
    if (failed) {
        // Nothing is pending yet, as the hello goes out only after a successful start, so the full
        // tearDown() is not needed.
        closeIntake();
        m_transport.reset();
        scheduleRetry(*failed);
        return;
    }
    // A transport that signs in first, as FDHostTransport can, holds this write back until it is
    // done, while the hello's timeout already runs.
    sendHello(g);
}

void HostClient::send(const QJsonObject &message)
{
    // Without a transport the message is dropped.
    if (m_transport)
        m_transport->write(HostProtocol::encode(message));
}

void HostClient::sendHello(quint64 generation)
{
    // Sent by hand because request() refuses everything until the state is connected. Ids go on
    // counting from link to link, so one is not used again after a reconnect.
    const qint64 id = m_nextID++;
    const QPointer<HostClient> self(this);
    m_pending.insert(id, [self, generation](const Reply &reply) {
        if (self)
            self->helloAnswered(generation, reply);
    });
    armTimeout(id, generation, std::nullopt);
    send({{QStringLiteral("client"), m_clientName},
          {QStringLiteral("id"), id},
          {QStringLiteral("op"), QStringLiteral("hello")},
          {QStringLiteral("protocol"), protocolVersion}});
}

void HostClient::helloAnswered(quint64 generation, const Reply &reply)
{
    // tearDown() fails every pending completion, this one included, after moving the generation
    // on; such an answer ends here and starts no retry.
    if (generation != m_generation)
        return;
    const QString ours = QString::number(protocolVersion);
    if (!reply.error) {
        const std::optional<HelloInfo> info = HelloInfo::fromResult(reply.result.value_or(QJsonValue()).toObject());
        // Our version must lie within the host's range. If ours were 3, a host offering 2 to 5
        // would be accepted and one offering 4 to 5 refused.
        if (info && info->minProtocol <= protocolVersion && protocolVersion <= info->protocolVersion) {
            m_hello = info;
            // Only an accepted hello resets the count, so a host that can be reached but fails the
            // hello still climbs the backoff.
            m_failures = 0;
            setState(State::connected);
            armPing();
            return;
        }
        tearDown();
        // No retry follows a mismatch; the state stays until connect() or reconnectNow() is
        // called.
        m_wanted = false;
        if (!info)
            setState(State::versionMismatch, QStringLiteral("the host's hello is not protocol ") + ours);
        else
            setState(State::versionMismatch, QStringLiteral("host speaks protocol ") + QString::number(info->minProtocol)
                                                 + QStringLiteral("…") + QString::number(info->protocolVersion)
                                                 + QStringLiteral(", this Quorvane ") + ours);
        return;
    }
    // A refusal is told from other host errors only by these words in its text. Any other error, a
    // timed out hello among them, ends the link and is retried.
    if (reply.error->kind == RequestError::Kind::host && reply.error->hostText.contains(QLatin1String("not supported"))) {
        tearDown();
        m_wanted = false;
        setState(State::versionMismatch, reply.error->hostText);
        return;
    }
    if (m_transport)
        linkEnded(generation, reply.error->localizedDescription());
}

void HostClient::request(const QString &method, const QJsonObject &params, std::optional<double> timeout,
                         Completion completion)
{
    // Both are needed: before the hello is accepted there is a transport but no connected state,
    // and while tearDown() runs completions the state may still say connected though the transport
    // is gone.
    if (m_state != State::connected || !m_transport) {
        // Answered on a later turn, as every answer is: callers never re-enter themselves.
        QTimer::singleShot(0, this, [completion = std::move(completion)] {
            if (completion)
                completion(Reply{std::nullopt, offlineError()});
        });
        return;
    }
    const qint64 id = m_nextID++;
    QJsonObject message = params;
    // Inserted after the parameters, so an "id" or "op" among them is overwritten.
    message.insert(QStringLiteral("id"), id);
    message.insert(QStringLiteral("op"), method);
    // An empty completion is replaced by one that does nothing, as the places that take it out
    // call it without checking.
    m_pending.insert(id, completion ? std::move(completion) : Completion([](const Reply &) {}));
    armTimeout(id, m_generation, timeout);
    send(message);
}

void HostClient::armTimeout(qint64 id, quint64 generation, std::optional<double> timeout)
{
    const double seconds = timeout.value_or(m_requestTimeout);
    // A timeout of zero or less means waiting without limit, until an answer comes or the link
    // ends.
    if (seconds <= 0)
        return;
    // Capped below the largest int: 3,000,000 seconds would be 3,000,000,000 ms, which does not
    // fit, and becomes 2,000,000,000.
    QTimer::singleShot(int(std::min(seconds * 1000.0, 2.0e9)), this, [this, id, generation] {
        // The timer is not cancelled when the answer arrives, so it finds the id gone and does
        // nothing. A request that really timed out takes the whole link down, and the others
        // pending then fail as offline.
        if (generation != m_generation || !m_pending.contains(id))
            return;
        const Completion completion = m_pending.take(id);
        completion(Reply{std::nullopt, RequestError{RequestError::Kind::timedOut, QString()}});
        // Ignored when the completion ended the link already (as the hello's does).
        linkEnded(generation, QStringLiteral("the host stopped answering"));
    });
}

void HostClient::armPing()
{
    m_pingTimer->stop();
    if (m_pingInterval > 0)
        m_pingTimer->start(int(std::min(m_pingInterval * 1000.0, 2.0e9)));
}

void HostClient::received(quint64 generation, const QByteArray &chunk)
{
    if (generation != m_generation)
        return;
    const QList<QByteArray> lines = m_splitter->append(chunk);
    for (const QByteArray &line : lines) {
        // Handling a line runs completions and observers, which may end or reopen the link; the
        // remaining lines belong to the old one and are dropped.
        if (generation != m_generation)
            return;
        // A line that does not decode is skipped, and the link goes on.
        if (const std::optional<QJsonObject> object = HostProtocol::decode(line))
            handle(*object);
    }
    // Looked at after the complete lines, so those that came before the overlong one are still
    // handled.
    if (generation == m_generation && m_splitter->overflowed())
        linkEnded(generation, QStringLiteral("a line from the host was too long"));
}

void HostClient::handle(const QJsonObject &object)
{
    const QJsonValue event = object.value(QStringLiteral("event"));
    // A message with a text "event" is never treated as a reply, even if it carries an id.
    if (event.isString()) {
        const QJsonValue code = object.value(QStringLiteral("code"));
        if (event.toString() == QLatin1String("error") && code.isString()
            && (code.toString() == QLatin1String("no_host") || code.toString() == QLatin1String("unauthorized"))) {
            const QJsonValue error = object.value(QStringLiteral("error"));
            // Only remembered here. When the link ends, scheduleRetry() reports hostUnavailable
            // with this text instead of offline.
            m_hostRefusal = error.isString() ? error.toString() : code.toString();
        }
        Q_EMIT eventReceived(object);
        return;
    }
    const std::optional<qint64> id = replyID(object.value(QStringLiteral("id")));
    // Covers answers that come after their request timed out, and ids never given out.
    if (!id || !m_pending.contains(*id))
        return;
    // Taken out before it runs, since a completion may send new requests or end the link, and
    // tearDown() must not call it a second time.
    const Completion completion = m_pending.take(*id);
    // Only a JSON true counts as success; 1 or "true" does not. A success whose result is no
    // object is passed on as an empty object.
    if (object.value(QStringLiteral("ok")) == QJsonValue(true)) {
        const QJsonValue result = object.value(QStringLiteral("result"));
        completion(Reply{QJsonValue(result.isObject() ? result.toObject() : QJsonObject()), std::nullopt});
    } else if (object.value(QStringLiteral("error")).isString()) {
        completion(Reply{std::nullopt, RequestError{RequestError::Kind::host, object.value(QStringLiteral("error")).toString()}});
    } else {
        completion(Reply{std::nullopt, RequestError{RequestError::Kind::malformed, QString()}});
    }
}

void HostClient::linkEnded(quint64 generation, const std::optional<QString> &reason)
{
    // Several causes can report the same end, such as a timeout and then the transport itself. The
    // first one moves the generation on, and the later ones stop here.
    if (generation != m_generation || !m_transport)
        return;
    // A refusal the host has sent itself is kept in preference to this guess from the shell's
    // message.
    if (!m_hostRefusal && reason && namesMissingExecutable(*reason))
        m_hostRefusal = QStringLiteral("Quorvane is not installed at the configured path on the host (") + *reason
                      + QLatin1Char(')');
    tearDown();
    if (!m_wanted) {
        setState(State::idle);
        return;
    }
    scheduleRetry(reason);
}

void HostClient::tearDown()
{
    m_pingTimer->stop();
    closeIntake();
    // Transport and generation are changed before close() and the completions run, so whatever
    // these set off already sees the link as gone.
    std::unique_ptr<HostTransport> transport = std::move(m_transport);
    ++m_generation;
    if (transport)
        transport->close();
    // Moved into a local map first, so a completion that reaches back into the client does not
    // alter the map being walked. They run by ascending id, in the order the requests were made.
    const QMap<qint64, Completion> pending = std::exchange(m_pending, {});
    for (const Completion &completion : pending)
        completion(Reply{std::nullopt, offlineError()});
}

HostClient::KeyProblem HostClient::keyProblemOf(const std::optional<QString> &reason)
{
    // Compared as whole texts, so the transport must pass its reason on unchanged for the key
    // problem to be noticed.
    if (reason == SSHHostTransport::keyChangedReason())
        return KeyProblem::changed;
    if (reason == SSHHostTransport::keyUnknownReason())
        return KeyProblem::unknown;
    return KeyProblem::none;
}

void HostClient::scheduleRetry(const std::optional<QString> &reason)
{
    if (!m_wanted)
        return;
    m_keyProblem = keyProblemOf(reason);
    if (m_keyProblem != KeyProblem::none) {
        // Every attempt would be refused the same way until the owner settles the key.
        ++m_failures;
        // No timer is started here; reconnectNow() is what tries again.
        setState(State::offline, *reason, 0);
        return;
    }
    // The last step repeats: with a backoff of 1, 2, 5 the delays are 1, 2, 5, 5 and so on. An
    // empty list gives 5 seconds each time.
    const double delay = m_backoff.isEmpty() ? 5.0 : m_backoff.at(std::min<qsizetype>(m_failures, m_backoff.size() - 1));
    ++m_failures;
    if (m_hostRefusal)
        setState(State::hostUnavailable, *m_hostRefusal);
    else
        setState(State::offline, reason.value_or(QString()), delay);
    m_retryTimer->start(int(std::min(delay * 1000.0, 2.0e9)));
}

#include "moc_HostClient.cpp"
