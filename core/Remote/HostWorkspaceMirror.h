#pragma once
// What a host-linked window reads of the host's project files, through its link.

#include "FileTreeScan.h"
#include "Host/GitStatusSummary.h"
#include "Remote/HostClient.h"

#include <QLatin1String>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class HostProjectLink;

namespace HostWorkspaceMirror {
// Posted on the main thread with the link's session manager as object (none when it is
// gone) and the user info "kind": "files", "git" or "worktrees".
inline constexpr QLatin1String didChange{"quorvane.hostWorkspaceDidChange"};

// What the host last told of its project's git state and worktrees.
struct State
{
    std::optional<GitStatusSummary> gitStatus;
    std::optional<QList<HostWorktreeInfo>> worktrees; // none until the host sent them
    bool isRepo = false;
};

struct FileContent
{
    std::optional<QString> text; // none for binary content
    qint64 size = 0;
    bool truncated = false;
    bool binary = false;
    bool operator==(const FileContent &other) const = default;
};
struct ReadResult
{
    std::optional<FileContent> content;
    std::optional<HostClient::RequestError> error;
};

// "fs.read" of a path on the host; completes on the main thread. Without a link, or
// before the host path is known, it completes at once offline and sends nothing.
void readFile(HostProjectLink *link, const QString &path, std::function<void(const ReadResult &)> completion);
// The "fs.read" result as the window shows it.
FileContent decodeFileContent(const QJsonObject &result);

// The host project's file-tree rows with absolute host paths: the root and every expanded
// folder listed by "fs.list", then walked as a local tree is. Completes on the main thread
// with none while the link is gone or not connected, the host path is unknown or a
// listing failed.
void loadFileRows(HostProjectLink *link, const QSet<QString> &expanded, bool hideHidden, bool hideLibraries,
                  std::function<void(const std::optional<QList<FileTreeScan::FileTreeRow>> &)> completion);
}
