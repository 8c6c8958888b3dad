/*
 * Sends a list of sources to the host strictly in turn, one piece per request. start() checks all
 * sizes, beginFile() opens a source, and sendChunk() and chunkAnswered() alternate until its last
 * piece is acknowledged; then m_index moves on and beginFile() is called again. The loop runs
 * through the client's replies, so each answer drives the next request. Every ending passes
 * through finish(), which sets m_finished, and the other steps test that flag because a late reply
 * or a cancel from a handler can arrive between them.
 */
#include "Remote/HostUpload.h"

#include "Host/HostBase64.h"
#include "Remote/HostClient.h"
#include "ShellQuote.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <cmath>

namespace {
// Counts in units of 1048576 bytes, so the limit of 52428800 reads "50.0 MB".
QString megabytes(qint64 bytes)
{
    return QString::asprintf("%.1f MB", double(bytes) / 1048576.0);
}

// Pasted data has no path and brings its own name; a file goes by the last part of its local path.
QString sourceName(const HostUploadSource &source)
{
    return source.kind == HostUploadSource::Kind::data ? source.name : QFileInfo(source.url.toLocalFile()).fileName();
}
}

QString HostUpload::Failure::description() const
{
    switch (kind) {
    case Kind::tooLarge:
        return name + QStringLiteral(" is ") + megabytes(size) + QStringLiteral(" \u2014 the host takes up to ")
             + megabytes(maxFileBytes);
    case Kind::notAFile:
        return name + QStringLiteral(" is a folder \u2014 only files can be uploaded");
    case Kind::unreadable:
        return QStringLiteral("cannot read ") + name;
    case Kind::host:
        return text;
    case Kind::cancelled:
        return QStringLiteral("cancelled");
    }
    return {};
}

HostUpload::HostUpload(QObject *parent)
    : QObject(parent)
{
}

// Sets no parent, which is how finish() knows that the object must delete itself.
HostUpload::HostUpload(HostClient *client, const QString &project, const QList<HostUploadSource> &sources,
                       qint64 chunkBytes)
    : m_client(client)
    , m_project(project)
    , m_sources(sources)
    , m_chunkBytes(chunkBytes)
{
}

// Defined here because the header only forward-declares QFile, and destroying the unique_ptr needs
// the complete type.
HostUpload::~HostUpload() = default;

void HostUpload::start(ProgressHandler progress, Completion completion)
{
    // Stored before measuring, since a refusal there already reports through the completion.
    m_onProgress = std::move(progress);
    m_onDone = std::move(completion);
    // Sizes are taken once, before the first byte goes: an over-large file costs no transfer.
    if (const std::optional<Failure> refused = measure()) {
        finish(*refused);
        return;
    }
    beginFile();
}

void HostUpload::cancel()
{
    // A request still in flight is not recalled; its reply finds m_finished set and is ignored.
    if (m_finished)
        return;
    cancelOnHost();
    finish(Failure{Failure::Kind::cancelled, {}, 0, {}});
}

// Fills m_sizes in step with m_sources, or returns the first refusal, in which case no source is
// sent. The sizes taken here stay the reference for piece lengths, the last piece and the progress
// total.
std::optional<HostUpload::Failure> HostUpload::measure()
{
    m_sizes.clear();
    for (const HostUploadSource &source : std::as_const(m_sources)) {
        const QString name = sourceName(source);
        qint64 size = 0;
        if (source.kind == HostUploadSource::Kind::data) {
            size = source.data.size();
        } else {
            const QFileInfo info(source.url.toLocalFile());
            if (!info.exists())
                return Failure{Failure::Kind::unreadable, name, 0, {}};
            if (info.isDir())
                return Failure{Failure::Kind::notAFile, name, 0, {}};
            // What exists but is neither file nor folder, such as a named pipe, has no size to
            // announce and could block on reading.
            if (!info.isFile())
                return Failure{Failure::Kind::unreadable, name, 0, {}};
            size = info.size();
        }
        // Exactly 52428800 bytes still pass.
        if (size > maxFileBytes)
            return Failure{Failure::Kind::tooLarge, name, size, {}};
        m_sizes << size;
    }
    return std::nullopt;
}

void HostUpload::beginFile()
{
    if (m_finished)
        return;
    // Also the way out for an empty source list, which succeeds with no results.
    if (m_index >= m_sources.size()) {
        finish(m_results);
        return;
    }
    m_offset = 0;
    // Without an id the next request counts as the first of a file and carries its name and size.
    m_uploadID.reset();
    m_handle.reset();
    const HostUploadSource &source = m_sources.at(m_index);
    if (source.kind == HostUploadSource::Kind::file) {
        m_handle = std::make_unique<QFile>(source.url.toLocalFile());
        if (!m_handle->open(QIODevice::ReadOnly)) {
            finish(Failure{Failure::Kind::unreadable, currentName(), 0, {}});
            return;
        }
    }
    sendChunk();
}

std::optional<QByteArray> HostUpload::nextChunk()
{
    // A file of 2621440 bytes with the default piece size goes as 1048576, 1048576 and 524288
    // bytes.
    const qint64 n = std::min(m_sizes.at(m_index) - m_offset, m_chunkBytes);
    const HostUploadSource &source = m_sources.at(m_index);
    if (source.kind == HostUploadSource::Kind::data)
        return source.data.mid(m_offset, n);
    // An empty file still needs one request so that the host creates it; its piece is empty but
    // valid, unlike nullopt.
    if (n <= 0)
        return QByteArray();
    // Reads until n bytes or the end; bytes added after the size was taken are not sent.
    QByteArray chunk(n, Qt::Uninitialized);
    qint64 got = 0;
    while (got < n) {
        const qint64 read = m_handle->read(chunk.data() + got, n - got);
        if (read <= 0)
            break;
        got += read;
    }
    // The file became shorter than the announced size or a read failed, so the declared length can
    // no longer be met.
    if (got < n)
        return std::nullopt;
    return chunk;
}

void HostUpload::sendChunk()
{
    if (m_finished)
        return;
    const std::optional<QByteArray> chunk = nextChunk();
    if (!chunk) {
        cancelOnHost();
        finish(Failure{Failure::Kind::unreadable, currentName(), 0, {}});
        return;
    }
    const qint64 size = m_sizes.at(m_index);
    const qint64 length = chunk->size();
    // For the 2621440-byte file the third piece gives 2097152 + 524288, which reaches the size. An
    // empty file is done with its first piece.
    const bool done = m_offset + length >= size;
    QJsonObject params{{QStringLiteral("project"), m_project},
                       {QStringLiteral("offset"), m_offset},
                       {QStringLiteral("data"), HostBase64::encode(*chunk)},
                       {QStringLiteral("done"), done}};
    // Later pieces name the upload by the id the host gave in an earlier answer; only the opening
    // request describes the file.
    if (m_uploadID) {
        params.insert(QStringLiteral("upload"), *m_uploadID);
    } else {
        params.insert(QStringLiteral("name"), currentName());
        params.insert(QStringLiteral("size"), size);
    }
    // The reply can come after the upload has been deleted, so the callback holds a guarded
    // pointer instead of this.
    QPointer<HostUpload> self(this);
    auto answered = [self, length, done](const HostClient::Reply &reply) {
        if (!self)
            return;
        self->chunkAnswered(length, done, reply.result,
                            reply.error ? std::optional<QString>(reply.error->localizedDescription()) : std::nullopt);
    };
    if (!m_client) {
        // The link lost its client: answered as an offline client answers, on a later turn.
        QTimer::singleShot(0, this, [answered] {
            answered(HostClient::Reply{std::nullopt, HostClient::RequestError{HostClient::RequestError::Kind::offline, {}}});
        });
        return;
    }
    m_client->request(QStringLiteral("fs.upload"), params, std::nullopt, std::move(answered));
}

// Takes length and done as they were when the piece was sent. With one request in flight, m_offset
// has not moved since, so adding length gives the next offset.
void HostUpload::chunkAnswered(qint64 length, bool done, const std::optional<QJsonValue> &result,
                               const std::optional<QString> &error)
{
    if (m_finished)
        return;
    if (error) {
        // One error ends the whole upload; files that had already arrived are not listed in the
        // outcome.
        cancelOnHost();
        finish(Failure{Failure::Kind::host, {}, 0, *error});
        return;
    }
    const QJsonObject answer = result.value_or(QJsonValue()).toObject();
    if (const QJsonValue id = answer.value(QStringLiteral("upload")); id.isString())
        m_uploadID = id.toString();
    // Advances only on an answer, so progress never counts bytes the host has not acknowledged.
    m_offset += length;
    if (m_onProgress) {
        qint64 total = 0;
        for (qint64 size : std::as_const(m_sizes))
            total += size;
        m_onProgress(Progress{currentName(), int(m_index), int(m_sources.size()), m_sentBefore + m_offset, total});
    }
    if (m_finished) // the progress handler may have cancelled
        return;
    if (!done) {
        sendChunk();
        return;
    }
    const QJsonValue path = answer.value(QStringLiteral("path"));
    if (!path.isString()) {
        cancelOnHost();
        finish(Failure{Failure::Kind::host, {}, 0, QStringLiteral("the host did not say where the file went")});
        return;
    }
    const QJsonValue rel = answer.value(QStringLiteral("rel"));
    // Without a relative path the absolute one stands in, so rel is always filled.
    m_results << HostUploadedFile{path.toString(), rel.isString() ? rel.toString() : path.toString()};
    m_handle.reset();
    m_sentBefore += m_sizes.at(m_index);
    ++m_index;
    beginFile();
}

// The host keeps a begun file's partial data until told; nobody waits for the answer.
void HostUpload::cancelOnHost()
{
    // There is no id before the first piece of a file has been answered, and then nothing the
    // request could name.
    if (m_uploadID && m_client)
        m_client->request(QStringLiteral("fs.upload.cancel"), QJsonObject{{QStringLiteral("upload"), *m_uploadID}},
                          std::nullopt, nullptr);
}

void HostUpload::finish(const Outcome &outcome)
{
    if (m_finished)
        return;
    // Set before the completion runs, so a cancel() made from inside it returns at once.
    m_finished = true;
    m_handle.reset();
    m_onProgress = nullptr;
    // Moved to a local so that the member is already empty during the call and the captures are
    // released when this returns.
    Completion done = std::move(m_onDone);
    m_onDone = nullptr;
    // Owned by nobody while it ran: it goes once the caller's turn is over.
    if (!parent())
        deleteLater();
    if (done)
        done(outcome);
}

QString HostUpload::currentName() const
{
    return m_index < m_sources.size() ? sourceName(m_sources.at(m_index)) : QString();
}

QString HostUploadFormat::progressText(const HostUpload::Progress &progress)
{
    // The name is joined on, not passed through arg(), so a percent sign in it stays as it is.
    // File 1 of 3 with 1 of 4 bytes sent reads "(1/3)" and 25%.
    QString text = QStringLiteral("Uploading ") + progress.fileName;
    if (progress.fileCount > 1)
        text += QStringLiteral(" (%1/%2)").arg(progress.fileIndex + 1).arg(progress.fileCount);
    // Empty files alone make a total of 0, which counts as complete and avoids a division by zero.
    const qint64 percent = progress.total <= 0
                               ? 100
                               : qint64(std::round(100.0 * double(progress.sent) / double(progress.total)));
    return text + QStringLiteral(" to the host\u2026 ") + QString::number(percent) + QLatin1Char('%');
}

namespace {
// Accepts ASCII only: an accented letter or a blank makes the word quoted. An empty text is not
// plain either, since unquoted it would vanish from the command line.
bool plainShellWord(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
                        || QStringView(u"_./@%+=:,-").contains(c);
        if (!plain)
            return false;
    }
    return true;
}
}

QString HostUploadFormat::pathsText(const QList<HostUploadedFile> &files)
{
    QStringList parts;
    for (const HostUploadedFile &file : files)
        parts << (plainShellWord(file.path) ? file.path : ShellQuote::word(file.path));
    return parts.join(QLatin1Char(' '));
}

#include "moc_HostUpload.cpp"
