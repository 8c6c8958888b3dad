#pragma once
// A project's git state and worktrees as a host reports them to its clients: how the host
// reads them, their wire objects and the decoding on the client side, and the short texts
// a client's sidebar shows of them. Records, wire forms and texts need nothing but QtCore.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

class QJsonValue;

struct GitStatusSummary
{
    bool isRepo = false;
    std::optional<QString> branch;   // none on a detached HEAD or outside a repository
    std::optional<QString> head;     // first 12 characters of the commit; none before the first
    std::optional<QString> upstream; // none when no upstream is set
    int ahead = 0;
    int behind = 0;
    int staged = 0;
    int modified = 0;
    int untracked = 0;
    int conflicted = 0;
    bool operator==(const GitStatusSummary &) const = default;

    static GitStatusSummary notARepo() { return {}; }

    // git's porcelain status of the folder; not-a-repository for any failure of git.
    // Blocks up to about five seconds: never on the main thread.
    static GitStatusSummary read(const QString &dir);
    static GitStatusSummary parse(const QString &porcelainV2);

    QJsonObject wire() const;
    // None unless the value is an object holding "is_repo" as a boolean.
    static std::optional<GitStatusSummary> fromWire(const QJsonValue &wire);

    // "↑2 ↓1 ±5", or "git" when nothing is ahead, behind or changed.
    QString sidebarDetail() const;
    QString tooltip() const;
    // Every field, so that any change of any of them changes the text.
    QString description() const;

    int changedEntries() const { return staged + modified + untracked + conflicted; }
};

struct HostWorktreeInfo
{
    QString path;
    QString branch; // as git lists it; empty when detached
    QString head;   // the full commit id as git lists it
    std::optional<QString> base; // recorded when the worktree was made
    qint64 insertions = 0;       // the branch against its merge base with `base`
    qint64 deletions = 0;
    qint64 uncommittedInsertions = 0;
    qint64 uncommittedDeletions = 0;
    bool isMain = false;    // the first worktree git lists
    bool isManaged = false; // on a branch under "quorvane/"
    qint64 changes = 0;     // staged + modified + untracked + conflicted entries
    QList<QUuid> sessions;  // filled by the payload, never by a scan
    bool operator==(const HostWorktreeInfo &) const = default;

    static inline const QString managedPrefix = QStringLiteral("quorvane/");

    struct Scan;
    // The project's worktrees without bare entries, with change sizes and git counts.
    // Runs git several times per worktree: never on the main thread.
    static Scan scan(const QString &project);

    QJsonObject wire() const;
    // None unless the value is a non-empty object holding "path" as a string.
    static std::optional<HostWorktreeInfo> fromWire(const QJsonValue &wire);
};

struct HostWorktreeInfo::Scan
{
    bool isRepo = false;
    QList<HostWorktreeInfo> worktrees; // git's order, main first
    bool operator==(const Scan &) const = default;
};
