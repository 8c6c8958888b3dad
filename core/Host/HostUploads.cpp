#include "Host/HostUploads.h"

#include "Host/HostProtocol.h"
#include "GitRunner.h"
#include "Host/HostBase64.h"
#include "Host/HostPaths.h"
#include "Platform/AtomicFile.h"
#include "Utf8.h"
#include "WorktreeRegistry.h"
#include "Platform/MonotonicClock.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTextBoundaryFinder>
#include <QUuid>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kUploads = QStringLiteral(".quorvane/uploads");

HostError systemError(const QString &path, int error)
{
    return HostError::failed(path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));
}

const QString kStaging = QStringLiteral(".partial");

// A descriptor closed when it goes out of scope.
struct Folder
{
    int fd = -1;
    explicit Folder(int d = -1) : fd(d) {}
    ~Folder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
};

// "<project>/.quorvane/uploads/<sub>" made one folder at a time, each opened below the
// project before the next is made in it, so every later write goes through descriptors
// that were below the project when they were opened.
std::variant<int, HostError> openUploadFolder(const QString &project, const QString &sub)
{
    const QStringList parts = QString(kUploads + QLatin1Char('/') + sub).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    HostPaths::Opened dir = HostPaths::openBeneath(project, QString(), O_PATH | O_DIRECTORY);
    if (dir.fd < 0)
        return systemError(project, dir.error);
    QString rel;
    for (const QString &part : parts) {
        Folder parent(dir.fd);
        rel += (rel.isEmpty() ? QString() : QStringLiteral("/")) + part;
        const QString abs = project + QLatin1Char('/') + rel;
        if (::mkdirat(parent.fd, QFile::encodeName(part).constData(), 0755) != 0 && errno != EEXIST)
            return systemError(abs, errno);
        dir = HostPaths::openBeneath(project, rel, O_PATH | O_DIRECTORY);
        if (dir.fd < 0) {
            if (std::optional<HostError> error = HostPaths::beneathError(dir.error, abs))
                return *error;
            return systemError(abs, dir.error);
        }
    }
    return dir.fd;
}

// The partial file of an upload, through its folder's descriptor; a link there is not
// followed.
void removeQuietly(const QString &project, const QString &id)
{
    const HostPaths::Opened staging
        = HostPaths::openBeneath(project, kUploads + QLatin1Char('/') + kStaging, O_PATH | O_DIRECTORY);
    if (staging.fd < 0)
        return;
    ::unlinkat(staging.fd, QFile::encodeName(id).constData(), 0);
    ::close(staging.fd);
}

// Partial files no upload of this host owns and nothing has written to for the stale
// time: what a host that was killed or lost its machine mid-upload left behind. The
// table is in memory only, so nothing else would ever delete them, each up to the
// largest upload. Only names shaped as upload ids go.
void removeLeftovers(int staging, const QSet<QString> &known, qint64 staleSeconds)
{
    const int listed = ::openat(staging, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return;
    DIR *dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return;
    }
    const qint64 before = QDateTime::currentSecsSinceEpoch() - staleSeconds;
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name.size() != 36 || name != name.toLower() || QUuid::fromString(name).isNull() || known.contains(name))
            continue;
        struct stat info{};
        if (::fstatat(staging, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)
            && info.st_mtim.tv_sec < before)
            ::unlinkat(staging, entry->d_name, 0);
    }
    ::closedir(dir);
}

QString megabytes(qint64 bytes)
{
    // The C locale's decimal point whatever the host's locale.
    return QString::asprintf("%.1f MB", double(bytes) / 1048576.0);
}

// The name split as the usual path-extension rule does: the text after the last dot is
// the extension, unless that dot starts or ends the name.
std::pair<QString, QString> stemAndExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

// Where each user-perceived character of the text starts, and the text's end.
QList<qsizetype> graphemeBounds(const QString &text)
{
    QList<qsizetype> bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at >= 0; at = finder.toNextBoundary())
        bounds << at;
    return bounds;
}

// The first `count` user-perceived characters.
QString firstGraphemes(const QString &text, qsizetype count, const QList<qsizetype> &bounds)
{
    if (count <= 0)
        return {};
    return text.left(bounds.at(qMin(count, bounds.size()) - 1));
}

// The name with its suffix ("-2") and extension, short enough for the folder's file
// system: the stem gives way, one user-perceived character at a time. The safe name
// counts characters, the file system bytes: a name of long characters (an accented,
// Asian or emoji name), or one at the limit that gets a suffix, failed the upload at its
// very end with "File name too long". When suffix and extension take half the room or
// more, the whole name is cut instead.
QString fittedName(const QString &stem, const QString &suffix, const QString &extension, qsizetype limit)
{
    const QString tail = suffix + (extension.isEmpty() ? QString() : QLatin1Char('.') + extension);
    const QString whole = stem + tail;
    if (whole.toUtf8().size() <= limit)
        return whole;
    QString cut = stem;
    QString rest = tail;
    if (tail.toUtf8().size() >= limit / 2) {
        cut = stem + (extension.isEmpty() ? QString() : QLatin1Char('.') + extension);
        rest = suffix;
    }
    const QList<qsizetype> bounds = graphemeBounds(cut);
    const qsizetype restBytes = rest.toUtf8().size();
    for (qsizetype keep = bounds.size() - 1; keep > 0; --keep) {
        const QString kept = cut.left(bounds.at(keep - 1));
        if (kept.toUtf8().size() + restBytes <= limit)
            return kept + rest;
    }
    // One character longer than the limit (a letter under hundreds of marks): the stem
    // goes as a whole, its suffix and extension stay.
    return QStringLiteral("file") + rest;
}

bool isBlank(char32_t c)
{
    return c == U'\t' || QChar::category(c) == QChar::Separator_Space;
}

} // namespace

HostUploads::HostUploads()
{
    day = [] { return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")); };
}

HostUploads::~HostUploads() = default;

void HostUploads::chunk(const QString &project, const std::shared_ptr<HostPeer> &client, const QJsonObject &req,
                        Reply reply)
{
    std::weak_ptr<HostPeer> owner = client;
    m_queue.async([this, project, owner, req, reply] { reply(apply(project, owner, req)); });
}

void HostUploads::cancel(const QString &id, Reply reply)
{
    m_queue.async([this, id, reply] { reply(QJsonObject{{QStringLiteral("cancelled"), drop(id)}}); });
}

void HostUploads::forget(const std::weak_ptr<HostPeer> &client)
{
    m_queue.async([this, client] {
        for (auto it = m_partials.begin(); it != m_partials.end();) {
            const std::weak_ptr<HostPeer> &owner = it->owner;
            if (!owner.owner_before(client) && !client.owner_before(owner)) {
                removeQuietly(it->project, it.key());
                it = m_partials.erase(it);
            } else {
                ++it;
            }
        }
    });
}

bool HostUploads::drop(const QString &id)
{
    const auto found = m_partials.constFind(id);
    if (found == m_partials.cend())
        return false;
    removeQuietly(found->project, found.key());
    m_partials.erase(found);
    return true;
}

void HostUploads::purgeStale()
{
    // The monotonic clock: a wall clock stepped forward mid-upload (a virtual machine's,
    // caught up after a pause) took the upload for abandoned and dropped it.
    const qint64 limit = MonotonicClock::nowMs() - staleSeconds * 1000;
    for (auto it = m_partials.begin(); it != m_partials.end();) {
        if (it->touched < limit) {
            removeQuietly(it->project, it.key());
            it = m_partials.erase(it);
        } else {
            ++it;
        }
    }
}

std::variant<QJsonObject, HostError> HostUploads::apply(const QString &project, const std::weak_ptr<HostPeer> &owner,
                                                        const QJsonObject &req)
{
    purgeStale();
    const QJsonValue dataValue = req.value(QStringLiteral("data"));
    const std::optional<QByteArray> data = dataValue.isUndefined() ? std::optional<QByteArray>(QByteArray())
                                           : dataValue.isString()  ? HostBase64::decode(dataValue.toString())
                                                                   : std::nullopt;
    if (!data)
        return HostError::badArgs(QStringLiteral("'data' must be base64"));
    if (data->size() > maxChunk)
        return HostError::badArgs(QStringLiteral("chunk too large (%1 bytes, max %2)").arg(data->size()).arg(maxChunk));
    const qint64 offset = HostProtocol::integer(req.value(QStringLiteral("offset"))).value_or(0);
    const QJsonValue doneValue = req.value(QStringLiteral("done"));
    const bool done = doneValue.isBool() && doneValue.toBool();

    QString id;
    const QJsonValue uploadValue = req.value(QStringLiteral("upload"));
    if (uploadValue.isString()) {
        id = uploadValue.toString();
        const auto found = m_partials.constFind(id);
        // Any client of the same project may go on with it.
        if (found == m_partials.cend() || found->project != project)
            return HostError::badArgs(QStringLiteral("no such upload: ") + id);
    } else {
        const QJsonValue name = req.value(QStringLiteral("name"));
        if (!name.isString())
            return HostError::badArgs(QStringLiteral("'name' is required"));
        const std::optional<qint64> size = HostProtocol::integer(req.value(QStringLiteral("size")));
        if (!size || *size < 0)
            return HostError::badArgs(QStringLiteral("'size' is required"));
        if (*size > maxSize)
            return HostError::failed(QStringLiteral("file too large: ") + megabytes(*size)
                                     + QStringLiteral(" (the host takes up to ") + megabytes(maxSize)
                                     + QLatin1Char(')'));
        if (offset != 0)
            return HostError::badArgs(QStringLiteral("a new upload starts at offset 0"));
        const std::variant<int, HostError> staging = openUploadFolder(project, kStaging);
        if (const HostError *error = std::get_if<HostError>(&staging))
            return *error;
        const Folder folder(std::get<int>(staging));
        const QList<QString> known = m_partials.keys();
        removeLeftovers(folder.fd, QSet<QString>(known.cbegin(), known.cend()), staleSeconds);
        // Before the first byte, not only once a file is done: a partial file showed in git
        // status while it grew (for good when its upload never ended), where a crown's
        // "git add -A" took it into a commit.
        ensureExcluded(project);
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        const QString path = project + QLatin1Char('/') + kUploads + QLatin1Char('/') + kStaging + QLatin1Char('/') + id;
        const int fd = ::openat(folder.fd, QFile::encodeName(id).constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return HostError::failed(QStringLiteral("cannot create ") + path);
        ::close(fd);
        m_partials.insert(id, Partial{project, safeName(name.toString()), *size, path, owner, 0, MonotonicClock::nowMs()});
    }

    Partial partial = m_partials.value(id);
    if (offset != partial.received) {
        drop(id);
        return HostError::badArgs(QStringLiteral("offset %1 does not follow the %2 bytes received")
                                      .arg(offset)
                                      .arg(partial.received));
    }
    if (offset + data->size() > partial.size) {
        drop(id);
        return HostError::badArgs(QStringLiteral("more data than the declared size (%1 bytes)").arg(partial.size));
    }
    if (!data->isEmpty()) {
        const HostPaths::Opened staging = HostPaths::openBeneath(
            project, kUploads + QLatin1Char('/') + kStaging, O_PATH | O_DIRECTORY);
        const Folder folder(staging.fd);
        const int fd = folder.fd < 0 ? -1
                                     : ::openat(folder.fd, QFile::encodeName(id).constData(),
                                                O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            drop(id);
            return HostError::failed(QStringLiteral("the upload's partial file is gone"));
        }
        const bool written = ::lseek(fd, 0, SEEK_END) >= 0 && AtomicFile::writeAll(fd, *data);
        const int error = errno;
        ::close(fd);
        if (!written) {
            drop(id);
            return systemError(partial.path, error);
        }
    }
    partial.received = offset + data->size();
    partial.touched = MonotonicClock::nowMs();
    m_partials.insert(id, partial);

    if (!done)
        return QJsonObject{{QStringLiteral("upload"), id}, {QStringLiteral("received"), partial.received}};
    if (partial.received != partial.size) {
        drop(id);
        return HostError::badArgs(
            QStringLiteral("upload ended at %1 of %2 bytes").arg(partial.received).arg(partial.size));
    }
    const auto finished = finish(partial);
    if (const HostError *error = std::get_if<HostError>(&finished)) {
        drop(id);
        return *error;
    }
    m_partials.remove(id);
    ensureExcluded(project);
    const auto &[abs, rel] = std::get<std::pair<QString, QString>>(finished);
    return QJsonObject{{QStringLiteral("upload"), id},
                       {QStringLiteral("path"), abs},
                       {QStringLiteral("rel"), rel},
                       {QStringLiteral("size"), partial.size},
                       {QStringLiteral("received"), partial.size}};
}

std::variant<std::pair<QString, QString>, HostError> HostUploads::finish(const Partial &partial)
{
    // The finishing chunk's date counts, not the first one's.
    const QString today = day();
    const std::variant<int, HostError> prepared = openUploadFolder(partial.project, today);
    if (const HostError *error = std::get_if<HostError>(&prepared))
        return *error;
    const Folder target(std::get<int>(prepared));
    const std::variant<int, HostError> stagingOpened = openUploadFolder(partial.project, kStaging);
    if (const HostError *error = std::get_if<HostError>(&stagingOpened))
        return *error;
    const Folder staging(std::get<int>(stagingOpened));
    const QByteArray partialName = QFile::encodeName(QFileInfo(partial.path).fileName());
    const QString folder = partial.project + QLatin1Char('/') + kUploads + QLatin1Char('/') + today;
    const auto [stem, extension] = stemAndExtension(partial.name);
    const long nameMax = ::fpathconf(target.fd, _PC_NAME_MAX);
    const qsizetype limit = nameMax > 0 ? qsizetype(nameMax) : 255;
    QString candidate = fittedName(stem, QString(), extension, limit);
    for (int n = 2;; ++n) {
        // The check spares most attempts; the move itself refuses a name taken since, so a
        // file that appeared in between is never overwritten.
        const QByteArray name = QFile::encodeName(candidate);
        struct stat taken{};
        if (::fstatat(target.fd, name.constData(), &taken, AT_SYMLINK_NOFOLLOW) != 0) {
            if (moveNoReplace(staging.fd, partialName, target.fd, name))
                break;
            if (errno != EEXIST)
                return systemError(folder + QLatin1Char('/') + candidate, errno);
        }
        candidate = fittedName(stem, QLatin1Char('-') + QString::number(n), extension, limit);
    }
    return std::pair{folder + QLatin1Char('/') + candidate,
                     kUploads + QLatin1Char('/') + today + QLatin1Char('/') + candidate};
}

bool HostUploads::moveNoReplace(const QString &from, const QString &to)
{
    return moveNoReplace(AT_FDCWD, QFile::encodeName(from), AT_FDCWD, QFile::encodeName(to));
}

bool HostUploads::moveNoReplace(int fromDir, const QByteArray &from, int toDir, const QByteArray &to)
{
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace flag: a hard link fails just as well on a taken
    // name, and both files stay in the project's folder.
    if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) != 0)
        return false;
    ::unlinkat(fromDir, from.constData(), 0);
    return true;
}
QString HostUploads::safeName(const QString &name)
{
    QString last = name;
    while (last.endsWith(QLatin1Char('/')))
        last.chop(1);
    last = last.mid(last.lastIndexOf(QLatin1Char('/')) + 1).normalized(QString::NormalizationForm_C);

    QString safe;
    for (const uint scalar : last.toUcs4()) {
        const char32_t c = scalar;
        const QChar::Category category = QChar::category(c);
        if (c == U'/' || c == U':' || c == U'\\' || category == QChar::Other_Control || category == QChar::Other_Format)
            safe += QLatin1Char('_');
        else
            safe += QString::fromUcs4(&c, 1);
    }
    while (safe.startsWith(QLatin1Char('.')))
        safe.remove(0, 1);
    const QList<uint> scalars = safe.toUcs4();
    qsizetype begin = 0;
    qsizetype end = scalars.size();
    while (begin < end && isBlank(char32_t(scalars.at(begin))))
        ++begin;
    while (end > begin && isBlank(char32_t(scalars.at(end - 1))))
        --end;
    safe = QString::fromUcs4(reinterpret_cast<const char32_t *>(scalars.constData()) + begin, end - begin);

    constexpr qsizetype kMaxLength = 120;
    const QList<qsizetype> bounds = graphemeBounds(safe);
    if (bounds.size() > kMaxLength) {
        const QString extension = stemAndExtension(safe).second;
        const qsizetype extensionLength = graphemeBounds(extension).size();
        // An extension that leaves no room for the stem is cut with the rest.
        if (!extension.isEmpty() && extensionLength + 1 < kMaxLength)
            safe = firstGraphemes(safe, kMaxLength - (extensionLength + 1), bounds) + QLatin1Char('.') + extension;
        else
            safe = firstGraphemes(safe, kMaxLength, bounds);
    }
    return safe.isEmpty() ? QStringLiteral("file") : safe;
}

std::variant<QString, HostError> HostUploads::prepareDirectory(const QString &project, const QString &sub)
{
    const std::variant<int, HostError> opened = openUploadFolder(project, sub);
    if (const HostError *error = std::get_if<HostError>(&opened))
        return *error;
    ::close(std::get<int>(opened));
    return project + QLatin1Char('/') + kUploads + QLatin1Char('/') + sub;
}

void HostUploads::ensureExcluded(const QString &project)
{
    // The exclude file is found as the worktree registry finds it, and the prefix asked on
    // its own: git prints each path as it is, so a folder whose name holds a line feed
    // split a joint answer at the wrong place, and the line went into a file of that
    // shorter name beside the repository.
    const std::optional<WorktreeRegistry::Paths> paths = WorktreeRegistry::locate(project);
    if (!paths)
        return;
    const QString excludePath = paths->excludeFile;
    const ProcessRunner::Result git = GitRunner::run(
        {QStringLiteral("-C"), project, QStringLiteral("rev-parse"), QStringLiteral("--show-prefix")},
        GitRunner::Limit::status);
    // A launch failure is recorded by the runner; no work tree, or no answer in time: no line.
    if (git.exitCode != 0 || git.timedOut)
        return;
    QByteArrayView printed(git.rawStdOut);
    if (printed.endsWith('\n'))
        printed.chop(1);
    const std::optional<QString> prefix = Utf8::decodeStrict(printed);
    // A pattern is one line: a folder whose name breaks it cannot be named in the file.
    if (!prefix || prefix->contains(QLatin1Char('\n')) || prefix->contains(QLatin1Char('\r')))
        return;
    const QString entry = QLatin1Char('/') + *prefix + kUploads + QLatin1Char('/');

    QByteArray old;
    QFile file(excludePath);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            return;
        old = file.readAll();
        file.close();
    }
    // Lines we cannot read as text are the owner's: the file is left as it is.
    if (!Utf8::decodeStrict(old))
        return;
    if (WorktreeRegistry::listsPattern(old, entry.toUtf8()))
        return;
    AtomicFile::makeDirs(QFileInfo(excludePath).path(), 0755);
    QByteArray updated = old;
    if (!updated.isEmpty() && !updated.endsWith('\n'))
        updated += '\n';
    updated += entry.toUtf8() + '\n';
    AtomicFile::write(excludePath, updated, 0644);
}
