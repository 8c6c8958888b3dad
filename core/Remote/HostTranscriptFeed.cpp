#include "Remote/HostTranscriptFeed.h"

#include "Host/HostProtocol.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Host/HostBase64.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostSessionInfo.h"
#include "Session.h"

#include <QJsonObject>
#include <QPointer>
#include <QTimer>

HostTranscriptFeed::HostTranscriptFeed(Fetch fetch, QObject *parent)
    : ChatEventFeed(parent)
    , m_fetch(std::move(fetch))
{
}

HostTranscriptFeed::Fetch HostTranscriptFeed::sessionFetch(Session *session)
{
    // The binding lives in the session, so the session is what is held weakly.
    QPointer<Session> weak(session);
    const QUuid id = session ? session->id() : QUuid();
    return [weak, id](qint64 offset, qint64 max, HostClient::Completion completion) {
        const std::optional<HostSessionBinding> binding = weak ? weak->hostBinding() : std::nullopt;
        HostProjectLink *link = binding ? binding->link.data() : nullptr;
        HostClient *client = link ? link->client() : nullptr;
        if (!client) {
            completion(HostClient::Reply{std::nullopt, HostClient::RequestError{}});
            return;
        }
        client->request(QStringLiteral("session.transcript"),
                        QJsonObject{{QStringLiteral("session"), HostSessionInfo::wireID(id)},
                                    {QStringLiteral("offset"), offset},
                                    {QStringLiteral("max"), max}},
                        std::nullopt, std::move(completion));
    };
}

HostTranscriptFeed::HostTranscriptFeed(Session *session, QObject *parent)
    : HostTranscriptFeed(sessionFetch(session), parent)
{
}

HostTranscriptFeed::~HostTranscriptFeed()
{
    // Replies still on their way find the generation moved on or the feed gone.
    delete m_timer;
}

void HostTranscriptFeed::follow(Session *session)
{
    followAgentSession(session ? session->agentSessionID() : std::nullopt);
}

void HostTranscriptFeed::followAgentSession(const std::optional<QString> &agentSessionID)
{
    if (m_key && *m_key == agentSessionID) {
        pull();
    } else {
        const bool hadKey = m_key.has_value();
        m_key = agentSessionID;
        // The first follow starts a view that has no rows yet: nothing to reset.
        restart(hadKey);
    }
    armTimer();
}

void HostTranscriptFeed::stop()
{
    delete m_timer;
    m_timer = nullptr;
    ++m_generation;
    m_inFlight = false;
}

void HostTranscriptFeed::restart(bool announce)
{
    ++m_generation;
    m_inFlight = false;
    m_again = false;
    m_parser = ChatFeedParser();
    m_carry.clear();
    m_offset.reset();
    m_path.reset();
    m_skipToNewline = false;
    if (announce)
        deliverReset();
    pull();
}

void HostTranscriptFeed::pull()
{
    if (m_inFlight) {
        m_again = true;
        return;
    }
    m_inFlight = true;
    const quint64 stamp = m_generation;
    QPointer<HostTranscriptFeed> weak(this);
    // Without a known offset this is a probe: it only learns the path and the size.
    m_fetch(m_offset.value_or(0), m_offset ? chunk : 0, [weak, stamp](const HostClient::Reply &reply) {
        if (!weak || weak->m_generation != stamp)
            return;
        weak->m_inFlight = false;
        // A failure only ends this fetch; the next tick asks again.
        if (!reply.error)
            weak->handle(reply.result.value_or(QJsonValue()).toObject());
    });
}

void HostTranscriptFeed::armTimer()
{
    if (m_timer || pollInterval <= 0)
        return;
    m_timer = new QTimer;
    m_timer->setInterval(int(pollInterval * 1000));
    QObject::connect(m_timer, &QTimer::timeout, this, [this] { pull(); });
    m_timer->start();
}

void HostTranscriptFeed::handle(const QJsonObject &reply)
{
    const QJsonValue pathValue = reply.value(QStringLiteral("path"));
    if (!pathValue.isString()) {
        // No transcript yet: the next pull probes again.
        m_offset.reset();
        return;
    }
    const QString path = pathValue.toString();
    const qint64 size = qMax<qint64>(HostProtocol::integer(reply.value(QStringLiteral("size"))).value_or(0), 0);
    if (m_path && *m_path != path) {
        restart(true); // the transcript was replaced
        return;
    }
    m_path = path;
    if (!m_offset) {
        const qint64 start = size - initialTail;
        m_offset = qMax<qint64>(start, 0);
        m_skipToNewline = start > 0;
        pull();
        return;
    }
    if (size < *m_offset) {
        restart(true); // shrunk or rewritten
        return;
    }
    const QByteArray data = HostBase64::decode(reply.value(QStringLiteral("data")).toString()).value_or(QByteArray());
    *m_offset += data.size();
    const bool advanced = !data.isEmpty();
    takeData(data);

    // More is waiting only where this reply brought some: a host that says so with
    // nothing (a transcript it cannot read past a point) is asked again at the next tick,
    // not at once for ever.
    const QJsonValue eof = reply.value(QStringLiteral("eof"));
    if (eof.isBool() && !eof.toBool() && advanced) {
        m_again = false;
        pull();
    } else if (m_again) {
        m_again = false;
        pull();
    }
}

void HostTranscriptFeed::takeData(QByteArray data)
{
    if (m_skipToNewline && !data.isEmpty()) {
        // Reading began inside a line: its rest is no line of its own.
        const qsizetype newline = data.indexOf('\n');
        if (newline < 0)
            return;
        data.remove(0, newline + 1);
        m_skipToNewline = false;
    }
    m_carry.append(data);
    QList<ChatFeedEvent> events;
    for (const QString &line : JSONLTailer::extractLines(m_carry))
        events += m_parser.consumeEvents(line);
    // An unfinished line past the limit goes, and its rest up to the newline with it: a
    // host that never sends one would otherwise grow this buffer until memory runs out.
    if (m_carry.size() > maxLineBytes) {
        m_carry.clear();
        m_carry.squeeze();
        m_skipToNewline = true;
    }
    deliverEvents(events);
}
