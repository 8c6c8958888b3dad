// The host's file service: listing and reading a project's files, choosing folders to be
// told about, and its git status and worktrees. Every path is confined to its project;
// the disk and git are touched off the main thread only.

#include "FileTreeListing.h"
#include "Host/HostPaths.h"
#include "Host/HostProject.h"
#include "Host/HostProtocol.h"
#include "Host/HostRuntime.h"
#include "Host/HostWorkspace.h"
#include "Platform/MainQueue.h"
#include "Session.h"
#include "SessionManager.h"
#include "WorktreeManager.h"

#include <QJsonArray>
#include <QPointer>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Bytes read from a file when the client gives no usable "max", 1 MiB. A larger "max" is honoured
// up to kReadCap, 4 MiB.
constexpr qint64 kDefaultReadMax = 1048576;
constexpr qint64 kReadCap = 4194304;
// Only this many leading bytes of the data read are searched for a NUL when deciding whether a
// file is binary.
constexpr qsizetype kBinaryProbe = 8192;
// The entries of one listing stop short of the line a client can read: a reply past the
// protocol's limit makes the client drop the whole connection, and its file tree, opening
// the same folder again after the reconnect, drops it again.
constexpr qsizetype kListingBytes = HostProtocol::maxLineBytes - 1048576;

// Keeps a missing or non-string argument (nullopt) apart from an empty string, which counts as
// given. Callers that treat the two alike, such as gitDir, must test for both.
std::optional<QString> stringArg(const QJsonObject &args, const char *key)
{
    const QJsonValue value = args.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// Only a real JSON boolean counts: the string "false" or the number 0 gives the fallback.
bool boolArg(const QJsonObject &args, const char *key, bool fallback)
{
    const QJsonValue value = args.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// Runs the work on the thread pool; its answer goes to the completion from there.
DeferredResponse offMainThread(std::function<DeferredResponse::Outcome()> work)
{
    // Nothing runs until the DeferredResponse is handed its completion. The work then executes on
    // a pool thread, so it must capture values and not touch the runtime's main-thread state.
    return DeferredResponse{[work = std::move(work)](DeferredResponse::Completion done) {
        QThreadPool::globalInstance()->start([work, done] { done(work()); });
    }};
}

QJsonObject entryObject(const FileTreeListing::Entry &entry)
{
    // "hidden" is derived from the leading dot alone, so ".git" is hidden whether it is a folder
    // or a file.
    return {{QStringLiteral("name"), entry.name},
            {QStringLiteral("type"), entry.isDir ? QStringLiteral("dir") : QStringLiteral("file")},
            {QStringLiteral("symlink"), entry.isSymlink},
            {QStringLiteral("size"), entry.size},
            {QStringLiteral("mtime"), entry.mtime},
            {QStringLiteral("hidden"), entry.name.startsWith(QLatin1Char('.'))}};
}

// Closes the descriptor on every way out; a failure to close changes nothing.
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

void HostRuntime::installWorkspace()
{
    m_workspace = new HostWorkspace(this);
    // The callbacks hold a guarded pointer, which turns null once the runtime is destroyed. A late
    // call then broadcasts nothing or reports no sessions.
    QPointer<HostRuntime> self(this);
    m_workspace->broadcast = [self](const QJsonObject &event) {
        if (self)
            self->broadcast(event);
    };
    // Gives the workspace each session's id and worktree path rather than the session itself. A
    // project that is not open yields an empty list.
    m_workspace->sessionsOf = [self](const QString &path) {
        QList<HostWorkspace::SessionPlace> places;
        const HostProject *open = self ? self->project(path) : nullptr;
        if (!open)
            return places;
        for (const Session *session : open->sessionManager()->sessions())
            places << HostWorkspace::SessionPlace{session->id(), session->worktreePath()};
        return places;
    };
    addHandler([this](const QString &op, const QJsonObject &args, const std::shared_ptr<HostPeer> &client) {
        return handleWorkspace(op, args, client);
    });
}

// Passes the workspace the full list of open project paths, not a change to it, along with whether
// at least one client is connected.
void HostRuntime::reconcileWorkspace()
{
    QStringList paths;
    for (const std::shared_ptr<HostProject> &open : std::as_const(m_projects))
        paths << open->path();
    m_workspace->reconcile(paths, !clients().isEmpty());
}

// The given path is normalized before the lookup, and the normalized form is what comes back.
// Later steps compare against it as the project's root, so they must use this value and not the
// raw argument.
std::variant<QString, HostError> HostRuntime::openProjectPath(const QJsonObject &args) const
{
    const std::optional<QString> given = stringArg(args, "project");
    if (!given)
        return HostError::badArgs(QStringLiteral("'project' is required"));
    const QString root = normalizedProjectPath(*given);
    if (!project(root))
        return HostError::noProject(root);
    return root;
}

// Returns nullopt for an op that does not belong here. For its own ops the project is checked
// first, so an unknown project is reported before any fault in the other arguments.
std::optional<HostAnswer> HostRuntime::handleWorkspace(const QString &op, const QJsonObject &args,
                                                       const std::shared_ptr<HostPeer> &client)
{
    // An op added here also needs its own branch below: whatever matches no branch falls through
    // to the "worktrees.list" answer at the end.
    static const QSet<QString> ours{QStringLiteral("fs.list"), QStringLiteral("fs.read"), QStringLiteral("fs.watch"),
                                    QStringLiteral("git.status"), QStringLiteral("worktrees.list")};
    if (!ours.contains(op))
        return std::nullopt;
    const std::variant<QString, HostError> opened = openProjectPath(args);
    if (const auto *error = std::get_if<HostError>(&opened))
        return *error;
    const QString root = std::get<QString>(opened);

    if (op == QLatin1String("fs.list") || op == QLatin1String("fs.read")) {
        const auto confined = HostPaths::confine(stringArg(args, "path"), root);
        if (const auto *escape = std::get_if<HostPaths::Escape>(&confined))
            return escape->error();
        const QString abs = std::get<HostPaths::Confined>(confined).abs;
        const QString rel = std::get<HostPaths::Confined>(confined).rel;
        if (op == QLatin1String("fs.list")) {
            const bool hideHidden = boolArg(args, "hide_hidden", true);
            const bool hideLibraries = boolArg(args, "hide_libraries", true);
            // The lambda captures copies and not the runtime, so the listing can finish on its
            // pool thread whatever happens to the runtime meanwhile.
            return offMainThread([abs, rel, root, hideHidden, hideLibraries]() -> DeferredResponse::Outcome {
                // Opened below the project first, then listed through that descriptor: a
                // folder swapped for a link after any check lists nothing outside.
                const HostPaths::Opened opening = HostPaths::openBeneath(root, rel, O_RDONLY | O_DIRECTORY);
                if (opening.fd < 0) {
                    // beneathError turns some causes into an error of their own; the rest become
                    // the general failure below.
                    if (std::optional<HostError> error = HostPaths::beneathError(opening.error, abs))
                        return *error;
                    return HostError::failed(QStringLiteral("not a readable directory: ") + rel);
                }
                const Descriptor folder{opening.fd};
                // The path names the open descriptor, for example /proc/self/fd/17 for descriptor
                // 17. It is valid only while that descriptor stays open, so folder must outlive
                // this call.
                const auto entries = FileTreeListing::list(QStringLiteral("/proc/self/fd/") + QString::number(folder.fd),
                                                           hideHidden, hideLibraries);
                if (!entries)
                    return HostError::failed(QStringLiteral("not a readable directory: ") + rel);
                QJsonArray listed;
                qsizetype bytes = 0;
                bool truncated = false;
                for (const FileTreeListing::Entry &entry : *entries) {
                    const QJsonObject object = entryObject(entry);
                    bytes += HostProtocol::encode(object).size(); // its line end stands for the comma
                    // The size is added before the test, so the entry that crosses the limit is
                    // left out. The loop stops there even if a later, shorter entry would fit: a
                    // truncated listing is the leading part of the full one, in the same order.
                    if (bytes > kListingBytes) {
                        truncated = true;
                        break;
                    }
                    listed << object;
                }
                QJsonObject result{{QStringLiteral("path"), rel}, {QStringLiteral("entries"), listed}};
                if (truncated)
                    result.insert(QStringLiteral("truncated"), true);
                return result;
            });
        }
        if (rel.isEmpty())
            return HostError::badArgs(QStringLiteral("'path' must name a file"));
        // With no usable "max" this gives 1048576, and 5000000 is cut to 4194304. Zero or a
        // negative number is let through: readFile then reads no data but still reports size and
        // mtime.
        qint64 max = HostProtocol::integer(args.value(QStringLiteral("max"))).value_or(kDefaultReadMax);
        if (max > kReadCap - 1)
            max = kReadCap;
        return offMainThread([abs, rel, root, max]() -> DeferredResponse::Outcome {
            const std::variant<QJsonObject, HostError> read = readFile(abs, rel, root, max);
            if (const auto *error = std::get_if<HostError>(&read))
                return *error;
            return std::get<QJsonObject>(read);
        });
    }

    if (op == QLatin1String("fs.watch")) {
        const QJsonValue dirs = args.value(QStringLiteral("dirs"));
        const QJsonArray list = dirs.toArray();
        // An empty list passes this test, and toArray gives an empty list for a value that is no
        // array. That is why isArray is checked separately below; a real empty array is accepted
        // and sets an empty watch.
        const bool allTexts = std::all_of(list.begin(), list.end(), [](const QJsonValue &v) { return v.isString(); });
        if (!dirs.isArray() || !allTexts)
            return HostError::badArgs(QStringLiteral("'dirs' is required"));
        // Folders that confine to the same relative path are kept once. One escaping path refuses
        // the whole request before setWatch is reached, so no partial set is applied.
        QSet<QString> watched;
        for (const QJsonValue &dir : list) {
            const auto confined = HostPaths::confine(dir.toString(), root);
            if (const auto *escape = std::get_if<HostPaths::Escape>(&confined))
                return escape->error();
            watched << std::get<HostPaths::Confined>(confined).rel;
        }
        m_workspace->setWatch(client, root, watched);
        // A QSet has no stable order, so the reply is sorted to make equal watches read the same.
        QStringList sorted(watched.cbegin(), watched.cend());
        std::sort(sorted.begin(), sorted.end());
        return QJsonObject{{QStringLiteral("watching"), QJsonArray::fromStringList(sorted)}};
    }

    // The pool jobs below only carry this pointer along. It is tested and followed on the main
    // queue alone.
    QPointer<HostRuntime> self(this);
    if (op == QLatin1String("git.status")) {
        const std::optional<QString> path = stringArg(args, "path");
        return DeferredResponse{[self, root, path](DeferredResponse::Completion done) {
            QThreadPool::globalInstance()->start([self, root, path, done] {
                const std::variant<QString, HostError> dir = gitDir(path, root);
                if (const auto *error = std::get_if<HostError>(&dir)) {
                    done(*error);
                    return;
                }
                const GitStatusSummary summary = GitStatusSummary::read(std::get<QString>(dir));
                // The status was read on the pool thread; the hop to the main queue is for the
                // workspace, whose state belongs there. Only the status of the project's own root
                // is noted, since one read for a worktree or subfolder would be filed under the
                // wrong path. The client gets its answer even if the runtime is gone.
                MainQueue::async([self, root, dir = std::get<QString>(dir), summary, done] {
                    if (dir == root && self)
                        self->m_workspace->noteGitStatus(root, summary);
                    done(QJsonObject{{QStringLiteral("path"), dir}, {QStringLiteral("status"), summary.wire()}});
                });
            });
        }};
    }

    // "worktrees.list"
    return DeferredResponse{[self, root](DeferredResponse::Completion done) {
        QThreadPool::globalInstance()->start([self, root, done] {
            const HostWorktreeInfo::Scan scan = HostWorktreeInfo::scan(root);
            MainQueue::async([self, root, scan, done] {
                // Unlike git.status, this answer is built by the workspace from the scan, so
                // without the runtime only an error can be given.
                if (!self) {
                    done(HostError::failed(QStringLiteral("host shutting down")));
                    return;
                }
                done(self->m_workspace->worktreesResult(root, scan));
            });
        });
    }};
}

// Picks the folder whose git status is read; no path, or an empty one, means the project itself.
// It lists worktrees and resolves paths, so it is called from the pool thread.
std::variant<QString, HostError> HostRuntime::gitDir(const std::optional<QString> &path, const QString &project)
{
    if (!path || path->isEmpty())
        return project;
    const QString normalized = normalizedProjectPath(*path);
    // Worktrees are tried before confinement because they may lie outside the project folder. Only
    // an exact match with a listed worktree earns this exception; a folder inside an outside
    // worktree goes on to the confinement check.
    for (const WorktreeManager::Worktree &worktree : WorktreeManager::shared().runWorktreeList(project)) {
        if (worktree.path == normalized)
            return normalized;
    }
    const auto confined = HostPaths::confine(*path, project);
    if (const auto *escape = std::get_if<HostPaths::Escape>(&confined))
        return escape->error();
    const QString abs = std::get<HostPaths::Confined>(confined).abs;
    if (const std::optional<HostError> error = HostPaths::checkResolved(abs, project))
        return *error;
    return abs;
}

std::variant<QJsonObject, HostError> HostRuntime::readFile(const QString &abs, const QString &rel,
                                                           const QString &project, qint64 max)
{
    const HostError notAFile = HostError::badArgs(QStringLiteral("not a file: ") + rel);
    // Opened first, then checked: what is read is what was opened below the project, not
    // whatever a link swapped in after a check points at. Not blocking: a FIFO or device
    // in the project must not hold a pool thread forever.
    const HostPaths::Opened opening = HostPaths::openBeneath(project, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (opening.fd < 0) {
        if (std::optional<HostError> error = HostPaths::beneathError(opening.error, abs))
            return *error;
        return HostError::failed(QStringLiteral("cannot read ") + rel);
    }
    Descriptor file{opening.fd};
    struct stat opened{};
    // The check is on the open descriptor, before any read, so a folder, FIFO or device that could
    // be opened is turned away here.
    if (::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode))
        return notAFile;

    // The size is the whole file's, found by seeking to its end, and is 0 if the seek fails. The
    // seek back to the start is needed: without it the read loop would begin at the end and get
    // nothing.
    const off_t end = ::lseek(file.fd, 0, SEEK_END);
    const qint64 size = end < 0 ? 0 : qint64(end);
    ::lseek(file.fd, 0, SEEK_SET);

    QByteArray bytes;
    if (max > 0) {
        bytes.resize(qsizetype(max));
        qsizetype done = 0;
        // One read may return less than asked, so the loop goes on until max bytes are in or the
        // file ends. An interrupted read is simply tried again.
        while (done < bytes.size()) {
            const ssize_t n = ::read(file.fd, bytes.data() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Bytes from earlier, successful reads are dropped too, so the client never takes
                // a broken-off part for the file's content. For a non-empty file the reply then
                // has empty data and "truncated" set.
                done = 0; // a failed read counts as nothing read
                break;
            }
            if (n == 0)
                break;
            done += n;
        }
        bytes.truncate(done);
    }

    const double mtime = double(opened.st_mtim.tv_sec) + double(opened.st_mtim.tv_nsec) / 1e9;
    // A NUL at offset 100 makes the file binary; one first found at offset 9000 is past the probe,
    // and the file is sent as text.
    const bool binary = std::memchr(bytes.constData(), 0, size_t(std::min(bytes.size(), kBinaryProbe))) != nullptr;
    // "truncated" compares the bytes read with the file's size: 3000000 bytes read with the
    // default limit of 1048576 gives true. It does not tell that binary data was withheld: a
    // 500-byte binary file has empty "data" and "truncated" false.
    return QJsonObject{{QStringLiteral("path"), rel},
                       {QStringLiteral("size"), size},
                       {QStringLiteral("mtime"), mtime},
                       {QStringLiteral("binary"), binary},
                       {QStringLiteral("data"), binary ? QString() : QString::fromLatin1(bytes.toBase64())},
                       {QStringLiteral("truncated"), qint64(bytes.size()) < size}};
}
