#include "Chat/ChatTranscriptFeed.h"

#include "Agent/Watchers/JSONLTailer.h"
#include "Platform/RegularFile.h"
#include "Platform/SerialQueue.h"
#include "Session.h"

#include <QFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Appends one line's events, then drops from the front until at most `limit` messages
// remain and no tool result leads.
void keep(QList<ChatFeedEvent> &kept, qsizetype &messages, const QList<ChatFeedEvent> &events, qsizetype limit)
{
    for (const ChatFeedEvent &event : events) {
        kept.append(event);
        if (event.kind == ChatFeedEvent::Kind::message)
            ++messages;
    }
    while (messages > limit && !kept.isEmpty()) {
        if (kept.first().kind == ChatFeedEvent::Kind::message)
            --messages;
        kept.removeFirst();
    }
    while (!kept.isEmpty() && kept.first().kind == ChatFeedEvent::Kind::toolResult)
        kept.removeFirst();
}

} // namespace

ChatTranscriptFeed::ChatTranscriptFeed(QObject *parent)
    : ChatEventFeed(parent)
    , m_state(std::make_shared<State>())
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.quorvane.chat-feed")))
{
}

ChatTranscriptFeed::~ChatTranscriptFeed()
{
    // After the blocks already queued, on the queue's thread where the tailer's notifiers
    // live, the state goes and the tailer with it; only then does the queue end. Deliveries
    // still posted to this object die with it.
    ++m_requests;
    m_queue->sync([this] { m_state.reset(); });
    m_queue.reset();
}

void ChatTranscriptFeed::attach(const std::optional<QString> &transcriptPath)
{
    // Counted here, not when the queue comes to it: a request made while this one still
    // waits behind another must end its scan as well.
    if (!m_requested || *m_requested != transcriptPath) {
        ++m_requests;
        m_requested.emplace(transcriptPath);
    }
    const std::uint64_t request = m_requests.load();
    std::weak_ptr<State> weak = m_state;
    m_queue->async([this, weak, transcriptPath, request] {
        if (std::shared_ptr<State> state = weak.lock())
            attachNow(*state, transcriptPath, request);
    });
}

void ChatTranscriptFeed::follow(Session *session)
{
    attach(session ? session->agentTranscriptPath() : std::nullopt);
}

void ChatTranscriptFeed::stop()
{
    ++m_requests;
    m_requested.reset();
    std::weak_ptr<State> weak = m_state;
    m_queue->async([weak] {
        if (std::shared_ptr<State> state = weak.lock()) {
            state->tailer.reset();
            state->currentPath.reset();
        }
    });
}

void ChatTranscriptFeed::attachNow(State &state, const std::optional<QString> &path, std::uint64_t request)
{
    if (path == state.currentPath)
        return;
    state.tailer.reset();
    state.parser = ChatFeedParser();
    state.currentPath = path;
    deliverReset();
    if (!path)
        return;

    // A newer request (another transcript, a stop, the chat closing) ends the scan of a
    // huge file, which could take hours, where it stands; the request behind it follows.
    const auto superseded = [this, request] { return m_requests.load() != request; };
    Scan scan = scanExistingEvents(*path, state.parser, kScanChunkBytes, kInitialMessageLimit, -1, superseded);
    if (superseded()) {
        state.currentPath.reset();
        return;
    }
    deliverEvents(scan.events);
    startTailer(state, *path, scan.offset);
}

void ChatTranscriptFeed::startTailer(State &state, const QString &path, std::uint64_t offset)
{
    std::weak_ptr<State> weak = m_state;
    state.tailer = std::make_unique<JSONLTailer>(path, m_queue->context(), offset,
                                                 [this, weak](const QStringList &lines) {
                                                     std::shared_ptr<State> state = weak.lock();
                                                     if (!state)
                                                         return;
                                                     QList<ChatFeedEvent> events;
                                                     for (const QString &line : lines)
                                                         events += state->parser.consumeEvents(line);
                                                     deliverEvents(events);
                                                 });
    // A transcript replaced at its path (rewritten by rename) is followed on from its first
    // line, with the same parser, as a cut one is: the rows shown stay and are not repeated.
    // Kept on the file it opened, the chat showed nothing the agent wrote from then on.
    JSONLTailer *tailer = state.tailer.get();
    tailer->setOnReplaced([this, weak, tailer, path] {
        m_queue->async([this, weak, tailer, path] {
            std::shared_ptr<State> state = weak.lock();
            if (state && state->tailer.get() == tailer && tailer->isReplaced() && state->currentPath == path)
                startTailer(*state, path, 0);
        });
    });
    state.tailer->start();
}

ChatTranscriptFeed::Scan ChatTranscriptFeed::scanExistingEvents(const QString &path, ChatFeedParser &parser,
                                                                qsizetype chunkSize, qsizetype limit,
                                                                qsizetype maxLineBytes,
                                                                const std::function<bool()> &abandoned)
{
    Scan scan;
    // A FIFO at the path would hold the feed's queue in open() until some writer came,
    // and closing the chat waits for that queue; like a missing file, anything but a
    // regular file is left to the tailer, which waits for the transcript to appear.
    const RegularFile::Opened opened = RegularFile::open(path, O_RDONLY, 0600, RegularFile::Links::follow);
    if (!opened.isOpen())
        return scan;
    QFile file;
    if (!file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened.fd);
        return scan;
    }
    if (maxLineBytes <= 0)
        maxLineBytes = JSONLTailer::kDefaultMaxLineBytes;
    if (chunkSize <= 0)
        chunkSize = kScanChunkBytes;

    std::uint64_t total = 0;
    QByteArray carry;
    qsizetype messages = 0;
    bool skipping = false;
    std::uint64_t skipStart = 0;
    QByteArray chunk(chunkSize, Qt::Uninitialized);
    bool gaveUp = false;
    for (;;) {
        if (abandoned && abandoned()) {
            gaveUp = true;
            break;
        }
        const qint64 n = file.read(chunk.data(), chunkSize);
        if (n <= 0)
            break;
        total += std::uint64_t(n);
        QByteArrayView data(chunk.constData(), n);
        if (skipping) {
            const qsizetype end = data.indexOf('\n');
            if (end < 0)
                continue;
            data = data.sliced(end + 1);
            skipping = false;
        }
        carry.append(data);
        for (const QString &line : JSONLTailer::extractLines(carry))
            keep(scan.events, messages, parser.consumeEvents(line), limit);
        if (carry.size() > maxLineBytes) {
            skipStart = total - std::uint64_t(carry.size());
            carry.clear();
            skipping = true;
        }
    }
    if (skipping) {
        // Let the tailer meet the long line from its start, so it drops it whole too.
        scan.offset = skipStart;
    } else {
        scan.offset = total - std::uint64_t(carry.size());
        // A scan given up ends anywhere: what it holds is no last line.
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString last = gaveUp ? QString() : decoder.decode(carry);
        if (!decoder.hasError() && !last.trimmed().isEmpty())
            keep(scan.events, messages, parser.consumeEvents(last.trimmed()), limit);
    }
    return scan;
}
