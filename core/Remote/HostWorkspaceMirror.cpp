#include "Remote/HostWorkspaceMirror.h"

#include "Host/HostProtocol.h"
#include "Platform/NotificationCenter.h"
#include "Remote/HostProjectLink.h"

#include <QJsonArray>
#include <QStringDecoder>

#include <algorithm>
#include <memory>

namespace {
using RequestError = HostClient::RequestError;

QJsonObject resultObject(const HostClient::Reply &reply)
{
    return reply.result.value_or(QJsonValue()).toObject();
}

// A name that is not one plain component would place a row outside its folder.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
        && name != QLatin1String("..");
}
std::optional<QString> utf8Text(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    return utf8.hasError() ? std::nullopt : std::optional<QString>(text);
}

// The bytes before a UTF-8 character that the end cuts short; the bytes unchanged when
// they do not end inside one.
QByteArray withoutSplitCharacter(const QByteArray &bytes)
{
    for (qsizetype i = bytes.size() - 1; i >= 0 && i >= bytes.size() - 3; --i) {
        const uchar byte = uchar(bytes.at(i));
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: the lead is further back
        const qsizetype needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return bytes.size() - i < needed ? bytes.left(i) : bytes;
    }
    return bytes;
}

bool hasNonAscii(const QByteArray &bytes)
{
    return std::any_of(bytes.cbegin(), bytes.cend(), [](char c) { return uchar(c) >= 0x80; });
}
} // namespace

HostWorkspaceMirror *HostProjectLink::workspace()
{
    if (!m_workspace)
        m_workspace = std::make_unique<HostWorkspaceMirror>(this);
    return m_workspace.get();
}

HostWorkspaceMirror::HostWorkspaceMirror(HostProjectLink *link)
    : m_link(link)
{
}

HostWorkspaceMirror::~HostWorkspaceMirror() = default;

QString HostWorkspaceMirror::kindText(Kind kind)
{
    switch (kind) {
    case Kind::files:
        return QStringLiteral("files");
    case Kind::git:
        return QStringLiteral("git");
    case Kind::worktrees:
        return QStringLiteral("worktrees");
    }
    return {};
}

HostClient *HostWorkspaceMirror::client() const
{
    return m_link ? m_link->client() : nullptr;
}

std::optional<QString> HostWorkspaceMirror::hostPath() const
{
    return m_link ? m_link->hostPath() : std::nullopt;
}

std::optional<HostWorkspaceMirror::Target> HostWorkspaceMirror::target() const
{
    HostClient *hostClient = client();
    const std::optional<QString> root = hostPath();
    if (!hostClient || !root)
        return std::nullopt;
    return Target{hostClient, *root};
}

std::optional<QString> HostWorkspaceMirror::relative(const QString &path) const
{
    const std::optional<QString> root = hostPath();
    if (!root)
        return std::nullopt;
    if (path == *root)
        return QString();
    const QString below = *root == QLatin1String("/") ? *root : *root + QLatin1Char('/');
    if (path.startsWith(below))
        return path.mid(below.size());
    return std::nullopt;
}

std::optional<QString> HostWorkspaceMirror::absolute(const QString &relativePath) const
{
    const std::optional<QString> root = hostPath();
    if (!root)
        return std::nullopt;
    return relativePath.isEmpty() ? *root : FileTreeScan::childPath(*root, relativePath);
}

// --- listings ---

void HostWorkspaceMirror::loadFileRows(const QSet<QString> &expanded, bool hideHidden, bool hideLibraries,
                                       std::function<void(const Rows &)> completion)
{
    const std::optional<Target> to = target();
    if (!to || to->client->state() != HostClient::State::connected) {
        completion(std::nullopt);
        return;
    }
    const QString &root = to->root;
    const Filters filters{hideHidden, hideLibraries};
    if (m_filters != filters) {
        m_listings.clear();
        m_filters = filters;
    }
    QSet<QString> shown;
    QStringList missing;
    const QList<Row> rows = FileTreeScan::scanFileTree(root, expanded, [&](const QString &folder) {
        const std::optional<QString> rel = relative(folder);
        if (!rel)
            return QList<Row>();
        shown.insert(*rel);
        const auto cached = m_listings.constFind(*rel);
        if (cached != m_listings.constEnd())
            return *cached;
        missing << *rel;
        return QList<Row>();
    });
    // A pass still waiting for listings only adds to the watch: the folders below a dropped
    // listing are not walked in it, yet they are still shown and must stay watched.
    if (!missing.isEmpty() && m_watching)
        shown.unite(*m_watching);
    watch(shown);
    if (missing.isEmpty()) {
        completion(rows);
        return;
    }
    // One pass per level: the folders found open in this pass are walked in the next.
    struct Pass
    {
        qsizetype pending = 0;
        bool allListed = true;
    };
    auto pass = std::make_shared<Pass>();
    pass->pending = missing.size();
    auto shared = std::make_shared<std::function<void(const Rows &)>>(std::move(completion));
    for (const QString &folder : std::as_const(missing)) {
        list(folder, filters, [this, pass, shared, expanded, filters](bool listed) {
            pass->allListed = pass->allListed && listed;
            if (--pass->pending > 0)
                return;
            // A later load changed the filters meanwhile: it is the one the tree waits for,
            // and going on with the old filters would empty its cache again, and so on.
            if (pass->allListed && m_filters == filters)
                loadFileRows(expanded, filters.hideHidden, filters.hideLibraries, *shared);
            else
                (*shared)(std::nullopt);
        });
    }
}

void HostWorkspaceMirror::list(const QString &folder, Filters filters, std::function<void(bool listed)> done)
{
    // Waiters live in the mirror: they run only while it exists and its generation holds.
    auto waiter = [this, folder, done = std::move(done)] { done(m_listings.contains(folder)); };
    const auto waiting = m_waiters.find(folder);
    if (waiting != m_waiters.end()) {
        waiting->append(std::move(waiter));
        return;
    }
    m_waiters.insert(folder, {std::move(waiter)});
    sendList(folder, filters);
}

void HostWorkspaceMirror::sendList(const QString &folder, Filters filters)
{
    const std::optional<Target> to = target();
    if (!to)
        return;
    const int generation = m_generation;
    QPointer<HostWorkspaceMirror> self(this);
    to->client->request(QStringLiteral("fs.list"),
                        QJsonObject{{QStringLiteral("project"), to->root},
                                    {QStringLiteral("path"), folder},
                                    {QStringLiteral("hide_hidden"), filters.hideHidden},
                                    {QStringLiteral("hide_libraries"), filters.hideLibraries}},
                        std::nullopt,
                        [self, generation, folder, filters, root = to->root](const HostClient::Reply &reply) {
                            if (self && generation == self->m_generation)
                                self->listed(folder, filters, root, reply);
                        });
}

void HostWorkspaceMirror::listed(const QString &folder, Filters filters, const QString &root,
                                 const HostClient::Reply &reply)
{
    // The filters changed while this listing was on its way: its rows would show what the
    // owner just hid, or miss what was just shown. Ask again; the waiters wait on.
    if (m_filters && filters != *m_filters) {
        sendList(folder, *m_filters);
        return;
    }
    if (!reply.error) {
        const QString base = absolute(folder).value_or(folder.isEmpty() ? root : FileTreeScan::childPath(root, folder));
        QList<Row> rows;
        for (const QJsonValue &value : resultObject(reply).value(QStringLiteral("entries")).toArray()) {
            const QJsonObject entry = value.toObject();
            const QJsonValue name = entry.value(QStringLiteral("name"));
            if (!name.isString() || !isPlainName(name.toString()))
                continue;
            const bool isDir = entry.value(QStringLiteral("type")).toString() == QLatin1String("dir");
            rows.append({name.toString(), FileTreeScan::childPath(base, name.toString()), isDir, 0});
        }
        m_listings.insert(folder, rows);
    } else if (reply.error->kind == RequestError::Kind::host) {
        // A folder the host refuses shows empty and is not asked again until it changes.
        m_listings.insert(folder, {});
    }
    const QList<std::function<void()>> waiters = m_waiters.take(folder);
    for (const std::function<void()> &waiter : waiters)
        waiter();
}

void HostWorkspaceMirror::watch(const QSet<QString> &shown)
{
    m_shown = shown;
    QSet<QString> folders = shown;
    for (const QString &folder : std::as_const(m_tabFolders)) {
        if (const std::optional<QString> rel = relative(folder))
            folders.insert(*rel);
    }
    if (m_watching == folders)
        return;
    const std::optional<Target> to = target();
    if (!to)
        return;
    // The host says nothing more of a folder it no longer watches: a listing kept for it
    // would show what it held when it was closed in the tree.
    if (m_watching) {
        for (const QString &folder : std::as_const(*m_watching)) {
            if (!folders.contains(folder))
                m_listings.remove(folder);
        }
    }
    m_watching = folders;
    QStringList sorted(folders.cbegin(), folders.cend());
    std::sort(sorted.begin(), sorted.end());
    to->client->request(QStringLiteral("fs.watch"),
                        QJsonObject{{QStringLiteral("project"), to->root},
                                    {QStringLiteral("dirs"), QJsonArray::fromStringList(sorted)}},
                        std::nullopt, [](const HostClient::Reply &) {});
}

// --- git state ---

void HostWorkspaceMirror::refresh()
{
    const std::optional<Target> to = target();
    if (!to)
        return;
    const int generation = m_generation;
    QPointer<HostWorkspaceMirror> self(this);
    const QJsonObject params{{QStringLiteral("project"), to->root}};
    to->client->request(QStringLiteral("git.status"), params, std::nullopt,
                        [self, generation](const HostClient::Reply &reply) {
                            if (!self || generation != self->m_generation || reply.error)
                                return;
                            const std::optional<GitStatusSummary> summary =
                                GitStatusSummary::fromWire(resultObject(reply).value(QStringLiteral("status")));
                            if (summary)
                                self->applyGit(*summary);
                        });
    to->client->request(QStringLiteral("worktrees.list"), params, std::nullopt,
                        [self, generation](const HostClient::Reply &reply) {
                            if (self && generation == self->m_generation && !reply.error)
                                self->applyWorktrees(resultObject(reply));
                        });
}

void HostWorkspaceMirror::applyGit(const GitStatusSummary &summary)
{
    if (m_gitStatus == summary)
        return;
    m_gitStatus = summary;
    post(Kind::git);
}

void HostWorkspaceMirror::applyWorktrees(const QJsonObject &payload)
{
    QList<HostWorktreeInfo> list;
    for (const QJsonValue &value : payload.value(QStringLiteral("worktrees")).toArray()) {
        if (const std::optional<HostWorktreeInfo> info = HostWorktreeInfo::fromWire(value))
            list << *info;
    }
    const QJsonValue repo = payload.value(QStringLiteral("is_repo"));
    const bool isRepo = repo.isBool() ? repo.toBool() : !list.isEmpty();
    if (m_worktrees == list && m_isRepo == isRepo)
        return;
    m_worktrees = list;
    m_isRepo = isRepo;
    post(Kind::worktrees);
}

std::optional<QString> HostWorkspaceMirror::branchForWorktree(const std::optional<QString> &worktree) const
{
    const QString detached = QStringLiteral("detached");
    if (worktree && m_worktrees) {
        for (const HostWorktreeInfo &info : *m_worktrees) {
            if (info.path == *worktree)
                return info.branch.isEmpty() ? detached : info.branch;
        }
    }
    if (m_gitStatus && m_gitStatus->isRepo)
        return m_gitStatus->branch.value_or(detached);
    return std::nullopt;
}

// --- events and the connection ---

bool HostWorkspaceMirror::handle(const QString &event, const QJsonObject &payload)
{
    const bool fsChanged = event == QLatin1String("fs.changed");
    const bool gitChanged = event == QLatin1String("git.changed");
    const bool worktreesChanged = event == QLatin1String("worktrees.changed");
    if (!fsChanged && !gitChanged && !worktreesChanged)
        return false;
    const std::optional<QString> root = hostPath();
    const QJsonValue project = payload.value(QStringLiteral("project"));
    if (!root || !project.isString() || project.toString() != *root)
        return true;
    if (fsChanged) {
        QStringList dirs;
        for (const QJsonValue &dir : payload.value(QStringLiteral("dirs")).toArray()) {
            if (!dir.isString())
                continue;
            m_listings.remove(dir.toString());
            dirs << absolute(dir.toString()).value_or(*root);
        }
        post(Kind::files, dirs);
    } else if (gitChanged) {
        if (const std::optional<GitStatusSummary> summary = GitStatusSummary::fromWire(payload.value(QStringLiteral("status"))))
            applyGit(*summary);
    } else {
        applyWorktrees(payload);
    }
    return true;
}

void HostWorkspaceMirror::connectionLost()
{
    ++m_generation;
    m_waiters.clear();
    m_watching.reset();
}

void HostWorkspaceMirror::resynced()
{
    ++m_generation;
    m_listings.clear();
    m_waiters.clear();
    m_watching.reset();
    refresh();
    // Open file tabs are watched again also while no tree asks for its rows.
    if (!m_tabFolders.isEmpty())
        watch(m_shown);
    post(Kind::files);
}

void HostWorkspaceMirror::setFileTabFolders(const QSet<QString> &folders)
{
    if (m_tabFolders == folders)
        return;
    m_tabFolders = folders;
    // Offline, the watch goes out with the resync that follows the reconnect.
    if (HostClient *hostClient = client(); hostClient && hostClient->state() == HostClient::State::connected)
        watch(m_shown);
}

void HostWorkspaceMirror::post(Kind kind, const std::optional<QStringList> &dirs)
{
    QVariantMap info{{QStringLiteral("kind"), kindText(kind)}};
    if (dirs)
        info.insert(QStringLiteral("dirs"), *dirs);
    NotificationCenter::defaultCenter().post(didChange, m_link ? static_cast<const void *>(m_link->manager()) : nullptr,
                                             info);
}

// --- files ---

void HostWorkspaceMirror::readFile(const QString &path, std::function<void(const ReadResult &)> completion)
{
    const std::optional<Target> to = target();
    if (!to) {
        completion({std::nullopt, RequestError{RequestError::Kind::offline, QString()}});
        return;
    }
    to->client->request(QStringLiteral("fs.read"),
                        QJsonObject{{QStringLiteral("project"), to->root}, {QStringLiteral("path"), path}}, std::nullopt,
                        [completion = std::move(completion)](const HostClient::Reply &reply) {
                            if (reply.error)
                                completion({std::nullopt, reply.error});
                            else
                                completion({decodeFileContent(resultObject(reply)), std::nullopt});
                        });
}

HostWorkspaceMirror::FileContent HostWorkspaceMirror::decodeFileContent(const QJsonObject &result)
{
    // Data that is not valid Base64 counts as empty rather than as partly decoded.
    const auto decoded = QByteArray::fromBase64Encoding(result.value(QStringLiteral("data")).toString().toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray bytes = decoded ? *decoded : QByteArray();
    FileContent content;
    content.binary = result.value(QStringLiteral("binary")).toBool(false);
    content.truncated = result.value(QStringLiteral("truncated")).toBool(false);
    if (!content.binary) {
        std::optional<QString> text = utf8Text(bytes);
        // The host cuts a long file at a byte count, often inside a character; that cut
        // alone does not make a UTF-8 file Latin-1. Plain ASCII before the cut is no sign
        // of UTF-8, so such a file stays Latin-1.
        if (!text && content.truncated) {
            const QByteArray whole = withoutSplitCharacter(bytes);
            if (whole.size() < bytes.size() && hasNonAscii(whole))
                text = utf8Text(whole);
        }
        content.text = text ? *text : QString::fromLatin1(bytes);
    }
    const QJsonValue size = result.value(QStringLiteral("size"));
    content.size = HostProtocol::integer(size).value_or(bytes.size());
    return content;
}
