#pragma once
// What a host project's window shows of the host's project files and git state: folder
// listings for the file tree, the git status summary and the worktree list, kept current
// by the host's change events, and single files read for host file tabs. One per
// HostProjectLink, which it holds weakly; main thread only. Every change is announced by
// "quorvane.hostWorkspaceDidChange" with the link's session manager as object.

#include "FileTreeScan.h"
#include "Host/GitStatusSummary.h"
#include "Remote/HostClient.h"

#include <QHash>
#include <QLatin1String>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class HostProjectLink;

class HostWorkspaceMirror : public QObject
{
public:
    // userInfo "kind": "files", "git" or "worktrees"; with named folders also "dirs", their
    // absolute host paths.
    static constexpr QLatin1String didChange{"quorvane.hostWorkspaceDidChange"};
    enum class Kind { files, git, worktrees };
    static QString kindText(Kind kind);

    struct FileContent
    {
        std::optional<QString> text; // none for binary content
        qint64 size = 0;             // the file's size on the host
        bool truncated = false;      // the host sent only the first part
        bool binary = false;
        bool operator==(const FileContent &other) const = default;
    };
    struct ReadResult
    {
        std::optional<FileContent> content;
        std::optional<HostClient::RequestError> error;
    };
    using Row = FileTreeScan::FileTreeRow;
    using Rows = std::optional<QList<Row>>;

    explicit HostWorkspaceMirror(HostProjectLink *link);
    ~HostWorkspaceMirror() override;

    // None until the host first answered or announced them.
    const std::optional<GitStatusSummary> &gitStatus() const { return m_gitStatus; }
    const std::optional<QList<HostWorktreeInfo>> &worktrees() const { return m_worktrees; }
    bool isRepo() const { return m_isRepo; }

    // The file tree's rows with absolute host paths (`expanded` holds absolute folders).
    // Cached folders are not asked again; each pass lists one more level of open folders,
    // and the completion runs once: with the rows, or none when the link is not connected,
    // the host path is unknown or a listing was lost. It may run before this returns.
    void loadFileRows(const QSet<QString> &expanded, bool hideHidden, bool hideLibraries,
                      std::function<void(const Rows &)> completion);
    // "fs.read" of an absolute host path; offline at once without a link or host path.
    void readFile(const QString &path, std::function<void(const ReadResult &)> completion);
    // The folders (absolute host paths) of the window's open host file tabs: watched beside
    // those the file tree shows, so that a tab whose folder the tree does not show, or no
    // longer shows, still hears of its changes.
    void setFileTabFolders(const QSet<QString> &folders);
    // The worktree's branch ("detached" without one), else the project's; none outside a
    // repository or before the host's git status arrived.
    std::optional<QString> branchForWorktree(const std::optional<QString> &worktree) const;

    // A host event the link did not take; true for the three this mirror takes.
    bool handle(const QString &event, const QJsonObject &payload);
    // After each resync of the link: everything is asked afresh.
    void resynced();
    // The link's client left the connected state: answers on their way are dropped and the
    // watch is sent again after the reconnect; what the views show stays.
    void connectionLost();
    // "git.status" and "worktrees.list".
    void refresh();
    // Each stores and announces only a change.
    void applyGit(const GitStatusSummary &summary);
    void applyWorktrees(const QJsonObject &payload);

    // The "fs.read" result as the window shows it.
    static FileContent decodeFileContent(const QJsonObject &result);

    // Seen by tests: the cached listings by relative folder, the folders last watched.
    const QHash<QString, QList<Row>> &listings() const { return m_listings; }
    const std::optional<QSet<QString>> &watching() const { return m_watching; }
    int generation() const { return m_generation; }

private:
    struct Filters
    {
        bool hideHidden = true;
        bool hideLibraries = true;
        bool operator==(const Filters &) const = default;
    };
    // Where a request goes: the link's client and the project's host path.
    struct Target
    {
        HostClient *client = nullptr;
        QString root;
    };
    HostClient *client() const;
    std::optional<QString> hostPath() const;
    std::optional<Target> target() const;
    std::optional<QString> relative(const QString &path) const;
    std::optional<QString> absolute(const QString &relativePath) const;
    void list(const QString &folder, Filters filters, std::function<void(bool listed)> done);
    void sendList(const QString &folder, Filters filters);
    void listed(const QString &folder, Filters filters, const QString &root, const HostClient::Reply &reply);
    void watch(const QSet<QString> &folders);
    void post(Kind kind, const std::optional<QStringList> &dirs = std::nullopt);

    QPointer<HostProjectLink> m_link;
    std::optional<GitStatusSummary> m_gitStatus;
    std::optional<QList<HostWorktreeInfo>> m_worktrees;
    bool m_isRepo = false;
    QHash<QString, QList<Row>> m_listings;
    std::optional<Filters> m_filters;
    QHash<QString, QList<std::function<void()>>> m_waiters;
    std::optional<QSet<QString>> m_watching;
    QSet<QString> m_shown;      // the folders (relative) the tree last showed
    QSet<QString> m_tabFolders; // absolute
    int m_generation = 0;
};
