#pragma once
// Follows a crown's transcript file on this machine: on attaching it delivers a reset,
// then the newest 300 messages of the file's history in one batch, then each appended
// line's events as the agent writes them. Reading and parsing run on the feed's own
// queue "com.quorvane.chat-feed"; the handlers run on the main thread.

#include "Chat/ChatEventFeed.h"
#include "Chat/ChatFeedParser.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class JSONLTailer;
class SerialQueue;

class ChatTranscriptFeed : public ChatEventFeed
{
public:
    static constexpr qsizetype kScanChunkBytes = 1024 * 1024;
    static constexpr qsizetype kInitialMessageLimit = 300;

    explicit ChatTranscriptFeed(QObject *parent = nullptr);
    ~ChatTranscriptFeed() override;

    // Switches to that file (or to none). Returns at once; attaching to the path already
    // followed changes nothing.
    void attach(const std::optional<QString> &transcriptPath);
    void follow(Session *session) override;
    void stop() override;

    struct Scan
    {
        QList<ChatFeedEvent> events;
        std::uint64_t offset = 0; // where following must begin
    };
    // The newest `limit` message events of the file and the tool results after the oldest
    // of them. A line longer than maxLineBytes is dropped, as the tailer drops it. Asked
    // before each chunk, `abandoned` may end the scan early; its offset is then where the
    // reading stopped.
    static Scan scanExistingEvents(const QString &path, ChatFeedParser &parser, qsizetype chunkSize,
                                   qsizetype limit, qsizetype maxLineBytes = -1,
                                   const std::function<bool()> &abandoned = {});

private:
    struct State
    {
        ChatFeedParser parser;
        std::unique_ptr<JSONLTailer> tailer;
        std::optional<QString> currentPath;
    };

    // Run on the queue.
    void attachNow(State &state, const std::optional<QString> &path, std::uint64_t request);
    void startTailer(State &state, const QString &path, std::uint64_t offset);

    std::shared_ptr<State> m_state;
    std::unique_ptr<SerialQueue> m_queue;
    // Counts the attaches, stops and the closing, from the main thread; a scan still
    // running on the queue when it moves past the count its attach was made at is no
    // longer wanted. An attach to the path already asked for is no newer request.
    std::atomic<std::uint64_t> m_requests{0};
    std::optional<std::optional<QString>> m_requested; // main thread; none after a stop
};
