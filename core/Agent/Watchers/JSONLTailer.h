#pragma once
// Follows one growing JSON-lines file (transcripts, rollouts, event files) from a byte
// offset and hands each batch of complete, trimmed, non-empty lines to a callback on the
// caller's queue. It does not parse JSON.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QObject;
class QSocketNotifier;
class QTimer;

class JSONLTailer
{
public:
    using LinesHandler = std::function<void(const QStringList &lines)>;
    using RestartHandler = std::function<void()>;

    // A line longer than this is dropped whole; the tailer resynchronises at the next line
    // feed instead of buffering without limit.
    static constexpr qsizetype kDefaultMaxLineBytes = 64 * 1024 * 1024;
    // Reads are made in pieces of this size, each piece's lines delivered before the next.
    static constexpr qsizetype kReadChunkBytes = 1024 * 1024;
    // At most this much is read in one turn of the queue; the rest is read in the next
    // turns, so that the queue's other work (a stop among them) is not held up for the
    // hours a huge file would take.
    static constexpr qsizetype kReadBytesPerTurn = 16 * kReadChunkBytes;

    // `queue` is the context object of the caller's queue (SerialQueue::context(), or an
    // object of the main thread): every timer and notifier of the tailer runs on its
    // thread, and start(), stop() and destruction happen there too.
    JSONLTailer(const QString &path, QObject *queue, std::uint64_t startingAt, LinesHandler onLines,
                qsizetype maxLineBytes = kDefaultMaxLineBytes);
    ~JSONLTailer();
    JSONLTailer(const JSONLTailer &) = delete;
    JSONLTailer &operator=(const JSONLTailer &) = delete;

    // When the file exists, its lines past the offset are delivered before this returns
    // (those of its first kReadBytesPerTurn bytes; the rest in the queue's next turns);
    // otherwise the tailer looks for it every 0.25 s. Only a regular file is followed: a
    // FIFO or device at the path is waited out like a missing file.
    void start();
    void stop();
    // Called on the queue when the file was cut or rewritten under the tailer and reading
    // starts over at its first byte, before the lines read again are delivered: a caller
    // that adds up what the lines say must start its sums again.
    void setOnRestart(RestartHandler handler) { m_onRestart = std::move(handler); }
    // Called on the queue once, when another file is found at the path, after the lines
    // still left in the file being read were delivered. The tailer goes on with the file it
    // opened; the handler must not destroy the tailer from inside the call.
    void setOnReplaced(RestartHandler handler) { m_onReplaced = std::move(handler); }

    QString path() const { return m_path; }
    std::uint64_t offset() const { return m_offset; }
    // Another file now lies at the path (rotated or rewritten by rename). The tailer keeps
    // following the file it opened; a caller that must follow the new one makes a new tailer.
    bool isReplaced() const { return m_replaced; }

    // Removes the complete lines from the front of `buffer` and returns them: strict
    // UTF-8 (a line that is not is dropped), trimmed, empty ones dropped.
    static QStringList extractLines(QByteArray &buffer);
    // The inode number of the file at `path`; nothing when it cannot be read.
    static std::optional<std::uint64_t> inode(const QString &path);

private:
    bool open();
    void drain();
    void drainNextTurn();
    void takeChunk(const char *data, qsizetype length, QStringList &lines);
    // False when the bytes just before the offset are no longer those read there: the file
    // was truncated and rewritten past the offset between two reads.
    bool stillHoldsWhatWasRead() const;

    static constexpr qsizetype kFingerprintBytes = 256;

    const QString m_path;
    QObject *const m_queue;
    const LinesHandler m_onLines;
    RestartHandler m_onRestart;
    RestartHandler m_onReplaced;
    const qsizetype m_maxLineBytes;
    int m_fd = -1;
    int m_watchFd = -1;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    std::unique_ptr<QSocketNotifier> m_source;
    std::unique_ptr<QTimer> m_pollTimer;
    std::unique_ptr<QTimer> m_creationTimer;
    std::uint64_t m_offset = 0;
    QByteArray m_carry;
    QByteArray m_lastRead; // the last bytes read, up to kFingerprintBytes, ending at m_offset
    bool m_skippingLongLine = false;
    bool m_replaced = false;
    bool m_replacedUnannounced = false;
    bool m_drainQueued = false;
    // Gone with the tailer: a drain queued for the next turn finds it gone.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};
