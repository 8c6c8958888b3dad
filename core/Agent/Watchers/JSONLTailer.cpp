#include "Agent/Watchers/JSONLTailer.h"

#include "Diagnostics/Diag.h"
#include "Platform/RegularFile.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

JSONLTailer::JSONLTailer(const QString &path, QObject *queue, std::uint64_t startingAt, LinesHandler onLines,
                         qsizetype maxLineBytes)
    : m_path(path)
    , m_queue(queue)
    , m_onLines(std::move(onLines))
    , m_maxLineBytes(maxLineBytes > 0 ? maxLineBytes : kDefaultMaxLineBytes)
    , m_offset(startingAt)
{
}

JSONLTailer::~JSONLTailer()
{
    stop();
}

void JSONLTailer::start()
{
    if (m_fd >= 0 || m_creationTimer)
        return;
    if (open())
        return;
    m_creationTimer = std::make_unique<QTimer>();
    m_creationTimer->setInterval(250);
    QObject::connect(m_creationTimer.get(), &QTimer::timeout, m_queue, [this] {
        if (open() && m_creationTimer) {
            m_creationTimer->stop();
            // We are inside this timer's own signal: delete it once it has returned.
            m_creationTimer.release()->deleteLater();
        }
    });
    m_creationTimer->start();
}

void JSONLTailer::stop()
{
    m_creationTimer.reset();
    m_source.reset();
    if (m_watchFd >= 0) {
        ::close(m_watchFd);
        m_watchFd = -1;
    }
    m_pollTimer.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_carry.clear();
    m_lastRead.clear();
    m_skippingLongLine = false;
}

bool JSONLTailer::open()
{
    if (m_fd >= 0)
        return false;
    const QByteArray path = m_path.toLocal8Bit();
    // Only a regular file is followed, and it is opened without waiting: a FIFO put at the
    // path would hold the queue in open() until some writer came, and a device such as
    // /dev/zero never ends, so the reading loop would never return. Either is waited out
    // like a missing file.
    const RegularFile::Opened opened = RegularFile::open(m_path, O_RDONLY, 0600, RegularFile::Links::follow);
    if (!opened.isOpen())
        return false;
    const int fd = opened.fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_device = std::uint64_t(st.st_dev);
    m_inode = std::uint64_t(st.st_ino);
    drain();

    // The watch is on the inode that was opened, as a source on the descriptor would be.
    m_watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watchFd >= 0 && ::inotify_add_watch(m_watchFd, path.constData(), IN_MODIFY) >= 0) {
        m_source = std::make_unique<QSocketNotifier>(m_watchFd, QSocketNotifier::Read);
        QObject::connect(m_source.get(), &QSocketNotifier::activated, m_queue, [this] {
            char events[4096];
            while (m_watchFd >= 0 && ::read(m_watchFd, events, sizeof events) > 0) {
            }
            drain();
        });
    } else if (m_watchFd >= 0) {
        ::close(m_watchFd);
        m_watchFd = -1;
    }
    // The poll catches what the watch missed (and is all there is without inotify).
    m_pollTimer = std::make_unique<QTimer>();
    m_pollTimer->setInterval(5000);
    QObject::connect(m_pollTimer.get(), &QTimer::timeout, m_queue, [this] { drain(); });
    m_pollTimer->start();
    return true;
}

void JSONLTailer::drain()
{
    if (m_fd < 0)
        return;
    // Truncation is judged on the open file itself: the path may name another file now,
    // and that file's size says nothing about the one being read.
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && (std::uint64_t(st.st_size) < m_offset || !stillHoldsWhatWasRead())) {
        m_offset = 0;
        m_carry.clear();
        m_lastRead.clear();
        m_skippingLongLine = false;
        if (m_onRestart) {
            m_onRestart();
            if (m_fd < 0)
                return; // the callback stopped us
        }
    }
    struct stat atPath {};
    if (!m_replaced && ::stat(m_path.toLocal8Bit().constData(), &atPath) == 0
        && (std::uint64_t(atPath.st_ino) != m_inode || std::uint64_t(atPath.st_dev) != m_device)) {
        m_replaced = true;
        m_replacedUnannounced = true;
    }

    QByteArray chunk(kReadChunkBytes, Qt::Uninitialized);
    qsizetype readThisTurn = 0;
    for (;;) {
        if (readThisTurn >= kReadBytesPerTurn) {
            drainNextTurn();
            return;
        }
        const ssize_t n = ::pread(m_fd, chunk.data(), size_t(chunk.size()), off_t(m_offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (m_replacedUnannounced) {
                m_replacedUnannounced = false;
                if (m_onReplaced)
                    m_onReplaced();
            }
            return;
        }
        readThisTurn += qsizetype(n);
        m_offset += std::uint64_t(n);
        m_lastRead.append(chunk.constData(), qsizetype(n));
        if (m_lastRead.size() > kFingerprintBytes)
            m_lastRead.remove(0, m_lastRead.size() - kFingerprintBytes);
        QStringList lines;
        takeChunk(chunk.constData(), qsizetype(n), lines);
        if (!lines.isEmpty())
            m_onLines(lines);
        if (m_fd < 0)
            return; // the callback stopped us
    }
}

void JSONLTailer::drainNextTurn()
{
    if (m_drainQueued)
        return;
    m_drainQueued = true;
    // Posted behind what the queue already holds, so that a queued stop runs first.
    QMetaObject::invokeMethod(
        m_queue,
        [this, life = std::weak_ptr<int>(m_life)] {
            if (!life.lock())
                return;
            m_drainQueued = false;
            drain();
        },
        Qt::QueuedConnection);
}

bool JSONLTailer::stillHoldsWhatWasRead() const
{
    // A file cut to nothing and written past the old end before this read looks merely
    // grown; only its bytes before the offset tell that they are not the ones read.
    if (m_lastRead.isEmpty() || m_offset < std::uint64_t(m_lastRead.size()))
        return true;
    QByteArray now(m_lastRead.size(), Qt::Uninitialized);
    const off_t at = off_t(m_offset - std::uint64_t(m_lastRead.size()));
    ssize_t n;
    do {
        n = ::pread(m_fd, now.data(), size_t(now.size()), at);
    } while (n < 0 && errno == EINTR);
    return n != ssize_t(now.size()) || now == m_lastRead;
}

void JSONLTailer::takeChunk(const char *data, qsizetype length, QStringList &lines)
{
    if (m_skippingLongLine) {
        const void *lf = std::memchr(data, '\n', size_t(length));
        if (!lf)
            return;
        const qsizetype skipped = static_cast<const char *>(lf) - data + 1;
        data += skipped;
        length -= skipped;
        m_skippingLongLine = false;
    }
    m_carry.append(data, length);
    // Only a piece with a line feed can end a line: a long line is not searched again
    // from its start for every piece of it.
    if (std::memchr(data, '\n', size_t(length)))
        lines += extractLines(m_carry);
    if (m_carry.size() > m_maxLineBytes) {
        Diag::log(DiagLevel::warning, QStringLiteral("jsonl_line_too_long"), QStringLiteral("Session"),
                  QStringLiteral("Dropped a line longer than the limit"),
                  {{QStringLiteral("path"), m_path}, {QStringLiteral("limit"), QString::number(m_maxLineBytes)}});
        m_carry.clear();
        m_skippingLongLine = true;
    }
}

QStringList JSONLTailer::extractLines(QByteArray &buffer)
{
    QStringList lines;
    const qsizetype last = buffer.lastIndexOf('\n');
    if (last < 0)
        return lines;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    qsizetype start = 0;
    while (start <= last) {
        const qsizetype end = buffer.indexOf('\n', start);
        const QByteArrayView bytes(buffer.constData() + start, end - start);
        start = end + 1;
        decoder.resetState();
        QString line = decoder.decode(bytes);
        if (decoder.hasError())
            continue;
        line = line.trimmed();
        if (!line.isEmpty())
            lines << line;
    }
    buffer.remove(0, last + 1);
    return lines;
}

std::optional<std::uint64_t> JSONLTailer::inode(const QString &path)
{
    struct stat st {};
    if (::stat(path.toLocal8Bit().constData(), &st) != 0)
        return std::nullopt;
    return std::uint64_t(st.st_ino);
}
