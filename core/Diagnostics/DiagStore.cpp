#include "DiagStore.h"

#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagLogCompaction.h"
#include "Diagnostics/DiagRedactor.h"
#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"
#include "Platform/RuntimeDir.h"
#include "Platform/SerialQueue.h"
#include "Platform/SystemLog.h"
#include "Platform/TestHost.h"
#include "ProductIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kPruneAgeSeconds = 14 * 24 * 3600;
constexpr qint64 kAttachmentMaxBytes = 256 * 1024;
constexpr int kAttachmentNameMax = 120;

QString dayFileName(const QString &day)
{
    return QStringLiteral("events-") + day + QStringLiteral(".jsonl");
}

QByteArray readFrom(int fd, qint64 offset)
{
    QByteArray data;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > offset)
        data.reserve(qsizetype(st.st_size - offset));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buffer, n);
        offset += n;
    }
    return data;
}

QList<QByteArray> nonEmptyLines(const QByteArray &data)
{
    QList<QByteArray> lines;
    for (const QByteArray &piece : data.split('\n')) {
        if (!piece.isEmpty())
            lines.append(piece);
    }
    return lines;
}

} // namespace

struct DiagStore::Private
{
    QString directory;
    qint64 dailyCapBytes = 0;
    bool maintains = false;
    Clock clock = [] { return QDateTime::currentDateTimeUtc(); };

    // Touched only on the queue.
    int fd = -1;
    dev_t fdDevice = 0;
    ino_t fdInode = 0;
    int lockFd = -1;
    QString openDay;
    QByteArray openPath;
    QString lastPruneDay;
    bool refusedReported = false;

    std::unique_ptr<SerialQueue> queue;

    QString path(const QString &name) const { return directory + QLatin1Char('/') + name; }

    void lock(int operation)
    {
        if (lockFd < 0)
            return;
        while (::flock(lockFd, operation) != 0 && errno == EINTR) {
        }
    }

    void openDescriptor()
    {
        const QString dayPath = QFile::decodeName(openPath);
        const RegularFile::Opened opened = RegularFile::open(dayPath, O_RDWR | O_APPEND | O_CREAT, 0600);
        fd = opened.fd;
        // Not an event: the store cannot record its own failure in the file it refuses.
        if (opened.refused && !refusedReported) {
            refusedReported = true;
            SystemLog::write(SystemLog::Level::Error, QStringLiteral("Diagnostics"),
                             QStringLiteral("[unsafe_file_refused] not a regular file; refused to open it — path=")
                                 + DiagRedactor::redactHome(dayPath, DiagRedactor::home()));
        }
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            fdDevice = st.st_dev;
            fdInode = st.st_ino;
        }
    }

    void closeDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // False when another process renamed a compacted file over the path, or the file was
    // removed: our descriptor then points at a file nobody reads any more.
    bool pathHoldsOpenFile(struct stat *atPath = nullptr) const
    {
        struct stat st;
        struct stat &out = atPath ? *atPath : st;
        return fd >= 0 && ::stat(openPath.constData(), &out) == 0 && out.st_dev == fdDevice
               && out.st_ino == fdInode;
    }

    void openFile(const QString &day)
    {
        closeDescriptor();
        AtomicFile::makeDirs(directory, 0700);
        // A lock file removed with its folder would leave us locking a file no other
        // process sees; take the one at the path again.
        const QByteArray lockPath = QFile::encodeName(path(QStringLiteral("events.lock")));
        struct stat atPath, held;
        if (lockFd >= 0
            && (::stat(lockPath.constData(), &atPath) != 0 || ::fstat(lockFd, &held) != 0
                || atPath.st_dev != held.st_dev || atPath.st_ino != held.st_ino)) {
            ::close(lockFd);
            lockFd = -1;
        }
        if (lockFd < 0)
            lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        openDay = day;
        openPath = QFile::encodeName(path(dayFileName(day)));
        openDescriptor();
        if (maintains && lastPruneDay != day) {
            lastPruneDay = day;
            prune(day);
        }
    }

    void write(const QByteArray &line, const QDateTime &ts)
    {
        const QString day = dayString(ts);
        qint64 sizeAfter = -1;
        // Two rounds at most: the second one follows a folder that vanished under us.
        for (int round = 0; round < 2; ++round) {
            if (day != openDay || fd < 0)
                openFile(day);
            if (fd < 0)
                return;
            lock(LOCK_SH);
            struct stat atPath;
            const bool same = pathHoldsOpenFile(&atPath);
            if (!same) {
                // Another process renamed a compacted file over ours, or the file is gone.
                // Opened under the shared lock, the new descriptor is the file at the path.
                closeDescriptor();
                openDescriptor();
            }
            if (fd >= 0) {
                // A writer killed mid-line (or a full disk) leaves a torn last line; our
                // line must not be glued to it, or the two decode as neither.
                struct stat now;
                const off_t size = same ? atPath.st_size : (::fstat(fd, &now) == 0 ? now.st_size : 0);
                char last = '\n';
                const bool torn = size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
                const QByteArray whole = torn ? QByteArray("\n") + line : line;
                // One appending write per event keeps lines of different processes whole;
                // a short or failed write is not retried (that would split the line).
                const ssize_t n = ::write(fd, whole.constData(), size_t(whole.size()));
                if (same && n > 0)
                    sizeAfter = qint64(atPath.st_size) + n;
            }
            lock(LOCK_UN);
            if (fd >= 0)
                break;
        }
        if (!maintains || fd < 0)
            return;
        // The size seen just before our write plus our line; only after a reopen or a
        // failed write is the file asked again.
        struct stat st;
        if (sizeAfter < 0 && ::fstat(fd, &st) == 0)
            sizeAfter = st.st_size;
        if (sizeAfter > dailyCapBytes)
            compactOpenDay();
    }

    // Sorting out 20 MiB of lines takes a while; other processes' appends must not wait for
    // it. The file is read and compacted without the lock; under the exclusive lock only
    // the lines appended meanwhile are carried over and the new file is renamed in place.
    void compactOpenDay()
    {
        const int readFd = RegularFile::open(QFile::decodeName(openPath), O_RDONLY).fd;
        if (readFd < 0)
            return;
        struct stat st;
        if (::fstat(readFd, &st) != 0 || st.st_dev != fdDevice || st.st_ino != fdInode
            || st.st_size <= dailyCapBytes) {
            // Not our file any more (another process compacted it; the next write reopens)
            // or no longer above the cap.
            ::close(readFd);
            return;
        }
        QByteArray data = readFrom(readFd, 0);
        // A line another process is writing at this moment is read again under the lock.
        const qint64 consumed = data.lastIndexOf('\n') + 1;
        data.truncate(consumed);

        const DiagCompactionResult result =
            DiagLogCompaction::compact(nonEmptyLines(data), dailyCapBytes * 8 / 10);
        QByteArray content;
        content.reserve(consumed);
        for (const QByteArray &line : result.kept) {
            content += line;
            content += '\n';
        }
        data.clear();

        QByteArray tmpPath = openPath + ".XXXXXX.tmp";
        const int tmpFd = ::mkostemps(tmpPath.data(), 4, O_CLOEXEC);
        if (tmpFd < 0) {
            ::close(readFd);
            return;
        }
        bool ok = ::fchmod(tmpFd, 0600) == 0 && AtomicFile::writeAll(tmpFd, content) && ::fsync(tmpFd) == 0;
        content.clear();

        lock(LOCK_EX);
        struct stat atPath;
        // Another maintaining process may have replaced the file while we sorted.
        ok = ok && ::stat(openPath.constData(), &atPath) == 0 && atPath.st_dev == st.st_dev
             && atPath.st_ino == st.st_ino;
        if (ok) {
            const QByteArray tail = readFrom(readFd, consumed);
            ok = AtomicFile::writeAll(tmpFd, tail) && ::fsync(tmpFd) == 0;
        }
        ok = (::close(tmpFd) == 0) && ok;
        ::close(readFd);
        if (!ok || ::rename(tmpPath.constData(), openPath.constData()) != 0) {
            ::unlink(tmpPath.constData());
            lock(LOCK_UN);
            return;
        }
        ::chmod(openPath.constData(), 0600);
        closeDescriptor();
        openDescriptor();
        writeMarker(result.dropped);
        lock(LOCK_UN);
    }

    void writeMarker(const QMap<DiagLevel, int> &dropped)
    {
        DiagDetails details{{QStringLiteral("proc"), Diag::processRawValue(Diag::process())}};
        for (auto it = dropped.cbegin(); it != dropped.cend(); ++it)
            details.insert(QStringLiteral("dropped_") + diagLevelRawValue(it.key()),
                           QString::number(it.value()));
        const DiagEvent marker(clock(), DiagLevel::warning, QStringLiteral("diag_log_capped"),
                               QStringLiteral("Diagnostics"),
                               QStringLiteral("today's diagnostic log passed %1 MB; oldest events dropped")
                                   .arg(dailyCapBytes / 1048576),
                               details);
        const std::optional<QByteArray> line = marker.jsonLine();
        if (fd >= 0 && line)
            [[maybe_unused]] const ssize_t n = ::write(fd, line->constData(), size_t(line->size()));
    }

    // A compaction killed before its rename leaves "<day file>.XXXXXX.tmp" (up to 16 MiB).
    void removeStaleCompactionFiles()
    {
        // Never destroyed: the store's queue can still be writing (an event logged as the
        // process quits) while exit handlers run, and a destroyed pattern crashed it.
        static const QRegularExpression &pattern = *new QRegularExpression(
            QStringLiteral("^events-\\d{4}-\\d{2}-\\d{2}\\.jsonl\\.[A-Za-z0-9]{6}\\.tmp$"));
        const qint64 cutoff = qint64(::time(nullptr)) - AtomicFile::staleTemporaryAgeSeconds;
        for (const QString &name : QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            if (!pattern.match(name).hasMatch())
                continue;
            const QByteArray file = QFile::encodeName(path(name));
            struct stat st;
            if (::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) && qint64(st.st_mtime) < cutoff)
                ::unlink(file.constData());
        }
    }

    void prune(const QString &today)
    {
        const std::optional<QDateTime> midnight = midnightOfDay(today);
        if (!midnight)
            return;
        const QDateTime cutoff = midnight->addSecs(-kPruneAgeSeconds);
        const QDir dir(directory);
        for (const QString &name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const std::optional<QString> day = dayOfFileName(name);
            if (!day)
                continue;
            const std::optional<QDateTime> dayMidnight = midnightOfDay(*day);
            if (dayMidnight && *dayMidnight < cutoff)
                QFile::remove(dir.filePath(name));
        }
        removeStaleCompactionFiles();
        AtomicFile::removeStaleTemporaries(path(QStringLiteral("attachments")),
                                           AtomicFile::staleTemporaryAgeSeconds);
        const QDir attachments(path(QStringLiteral("attachments")));
        for (const QFileInfo &info :
             attachments.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const QDateTime modified = info.lastModified();
            if (modified.isValid() && modified < cutoff)
                QFile::remove(info.absoluteFilePath());
        }
    }
};

DiagStore::DiagStore(const QString &directory, qint64 dailyCapBytes, std::optional<bool> maintains)
    : d(std::make_unique<Private>())
{
    d->directory = directory;
    d->dailyCapBytes = dailyCapBytes;
    d->maintains = maintains ? *maintains : Diag::process() < Diag::Process::bridge;
    d->queue = std::make_unique<SerialQueue>(QStringLiteral("com.quorvane.diag.store"));
}

DiagStore::~DiagStore()
{
    d->queue.reset();
    d->closeDescriptor();
    if (d->lockFd >= 0)
        ::close(d->lockFd);
}

QString DiagStore::defaultDirectory()
{
    static const QString path = []() -> QString {
        if (TestHost::isActive()) {
            // Test runs never write into the user's diagnostics. The runtime folder is
            // private to the user, where the shared /tmp would not be.
            const QString base = RuntimeDir::path().value_or(QDir::tempPath());
            return base + QStringLiteral("/quorvane-diag-tests-")
                   + QString::number(QCoreApplication::applicationPid());
        }
        return ProductIdentity::current().configDirPath() + QStringLiteral("/diag");
    }();
    return path;
}

QString DiagStore::directory() const
{
    return d->directory;
}

qint64 DiagStore::dailyCapBytes() const
{
    return d->dailyCapBytes;
}

bool DiagStore::maintains() const
{
    return d->maintains;
}

void DiagStore::setClock(Clock clock)
{
    d->queue->sync([this, &clock] { d->clock = std::move(clock); });
}

void DiagStore::append(const DiagEvent &event)
{
    std::optional<QByteArray> line = event.jsonLine();
    if (!line)
        return;
    d->queue->async([p = d.get(), line = std::move(*line), ts = event.ts()] { p->write(line, ts); });
}

void DiagStore::flush()
{
    d->queue->sync([] {});
}

std::optional<QString> DiagStore::saveAttachment(const QString &name, DiagAttachment::Kind kind,
                                                 const QString &text)
{
    QString stored = DiagRedactor::clean(name, DiagRedactor::home(), false, kAttachmentNameMax);
    stored.replace(QLatin1Char('/'), QLatin1Char('_'));
    if (stored.isEmpty())
        return std::nullopt;
    const QString excerpt = DiagAttachments::truncate(text, kAttachmentMaxBytes);
    std::optional<QString> result;
    d->queue->sync([&] {
        const QString folder = d->path(QStringLiteral("attachments"));
        AtomicFile::makeDirs(folder, 0700);
        const QByteArray data = DiagAttachment{stored, kind, excerpt}.toJson();
        const QString file = folder + QLatin1Char('/') + stored + QStringLiteral(".json");
        if (data.isEmpty() || !AtomicFile::write(file, data, 0600))
            return;
        ::chmod(QFile::encodeName(file).constData(), 0600);
        result = stored;
    });
    return result;
}

QList<DiagEvent> DiagStore::events(const std::optional<QDateTime> &since, const QDateTime &until)
{
    flush();
    const QString lowerDay = since ? dayString(*since) : QString();
    const QString upperDay = dayString(until);
    QStringList names = QDir(d->directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                                     QDir::NoSort);
    std::sort(names.begin(), names.end());
    QList<DiagEvent> result;
    for (const QString &name : std::as_const(names)) {
        const std::optional<QString> day = dayOfFileName(name);
        if (!day || *day < lowerDay || *day > upperDay)
            continue;
        const RegularFile::Read file = RegularFile::readAll(d->path(name));
        if (!file.data)
            continue;
        for (const QByteArray &line : nonEmptyLines(*file.data)) {
            std::optional<DiagEvent> event = DiagEvent::fromJsonLine(line);
            if (!event || (since && event->ts() <= *since) || event->ts() > until)
                continue;
            result.append(std::move(*event));
        }
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const DiagEvent &a, const DiagEvent &b) { return a.ts() < b.ts(); });
    return result;
}

std::optional<QString> DiagStore::dayOfFileName(const QString &fileName)
{
    const QLatin1String prefix("events-");
    const QLatin1String suffix(".jsonl");
    if (fileName.size() < prefix.size() + suffix.size() || !fileName.startsWith(prefix)
        || !fileName.endsWith(suffix))
        return std::nullopt;
    const QString day = fileName.mid(prefix.size(), fileName.size() - prefix.size() - suffix.size());
    if (!midnightOfDay(day))
        return std::nullopt;
    return day;
}

QString DiagStore::dayString(const QDateTime &ts)
{
    const QDate date = ts.toUTC().date();
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.year(), date.month(), date.day());
    return QString::fromLatin1(buffer);
}

std::optional<QDateTime> DiagStore::midnightOfDay(const QString &day)
{
    if (day.size() != 10 || day.at(4) != u'-' || day.at(7) != u'-')
        return std::nullopt;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (day.at(i) < u'0' || day.at(i) > u'9')
            return std::nullopt;
    }
    const QDate date(day.left(4).toInt(), day.mid(5, 2).toInt(), day.mid(8, 2).toInt());
    if (!date.isValid())
        return std::nullopt;
    return QDateTime(date, QTime(0, 0), Qt::UTC);
}
