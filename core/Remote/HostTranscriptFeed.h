#pragma once
// The chat feed of a session mirrored from a host: the agent's transcript lies on the
// host, so it is asked for in byte ranges ("session.transcript"), the last 2 MiB first in
// 512 KiB steps until caught up, then once every poll interval. Complete lines become chat
// events; a replaced or shrunk transcript, or another agent session, starts the feed over
// and resets the view. Main thread only; at most one request is out at a time.

#include "Chat/ChatEventFeed.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Chat/ChatFeedParser.h"
#include "Remote/HostClient.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class QTimer;
class Session;

class HostTranscriptFeed : public ChatEventFeed
{
public:
    // Asks for at most `max` bytes from `offset`; the completion runs once on the main
    // thread with the reply's object or the error.
    using Fetch = std::function<void(qint64 offset, qint64 max, HostClient::Completion completion)>;

    static constexpr qint64 kInitialTail = 2 * 1024 * 1024;
    static constexpr qint64 kChunk = 512 * 1024;
    static constexpr double kPollInterval = 2.0;

    explicit HostTranscriptFeed(Fetch fetch, QObject *parent = nullptr);
    // Fetches with sessionFetch.
    explicit HostTranscriptFeed(Session *session, QObject *parent = nullptr);
    // "session.transcript" for the session, through its host binding's link, the session
    // held weakly: with the session, the binding or its link gone every fetch fails
    // offline at once.
    static Fetch sessionFetch(Session *session);
    ~HostTranscriptFeed() override;

    void follow(Session *session) override;
    // What `follow` does with the session's agent session ID (none without a session): the
    // same ID as before pulls at once, another one starts over, resetting the view unless
    // this is the first follow.
    void followAgentSession(const std::optional<QString> &agentSessionID);
    void stop() override;
    // Asks for the next range now, or once more after the request under way.
    void pull();

    // How far before the end reading starts, the most bytes per request and the poll
    // period in seconds (0 or less: no timer). Set before the first follow.
    qint64 initialTail = kInitialTail;
    qint64 chunk = kChunk;
    double pollInterval = kPollInterval;
    // The longest line kept while it grows, as the local transcript feed keeps it; a
    // longer one is dropped up to its end.
    qint64 maxLineBytes = JSONLTailer::kDefaultMaxLineBytes;

    // Where the next request reads; none while the feed probes for the path and size.
    std::optional<qint64> offset() const { return m_offset; }
    std::optional<QString> path() const { return m_path; }
    bool isPolling() const { return m_timer != nullptr; }

private:
    void restart(bool announce);
    void armTimer();
    void handle(const QJsonObject &reply);
    void takeData(QByteArray data);

    const Fetch m_fetch;
    ChatFeedParser m_parser;
    QByteArray m_carry;
    std::optional<qint64> m_offset;
    bool m_skipToNewline = false;
    std::optional<QString> m_path;
    // Unset until the first follow; then the agent session ID seen last, itself optional.
    std::optional<std::optional<QString>> m_key;
    bool m_inFlight = false;
    bool m_again = false;
    quint64 m_generation = 0;
    QTimer *m_timer = nullptr;
};
