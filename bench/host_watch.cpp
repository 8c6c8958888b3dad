// What the host's workspace watching costs: the time to set up the watches of a
// 20,000-folder project and how many it holds, the changes it reports when files appear in
// 100 folders, and one rescan (worktrees and the root's git status) of a repository with
// ten worktrees. Prints ms and counts, each beside a plain reference run in the same
// process: a QFileSystemWatcher given the same folders (walked breadth first, as many as
// ours watched) and fed the same changes; for the rescan, git run as programs for the
// same questions ("worktree list", then in each worktree "diff --shortstat" against HEAD
// and against the main branch's merge base, and "status"; "status" at the root). Both
// must have watched the same number of folders, seen every changed folder, and found the
// same worktrees and changed entries.

#include "BenchEvents.h"
#include "BenchHome.h"
#include "BenchRepo.h"
#include "Host/GitStatusSummary.h"
#include "Host/HostWorkspace.h"
#include "Platform/PathEventsWatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QProcess>
#include <QSet>

#include <algorithm>
#include <cstdio>

namespace {
// 100 folders of 199 folders each: 20,000 folders below the root, a file in every tenth.
bool makeTree(const QString &root)
{
    for (int top = 0; top < 100; ++top) {
        for (int sub = 0; sub < 199; ++sub) {
            const QString folder = root + QStringLiteral("/d%1/s%2").arg(top).arg(sub);
            if (!QDir().mkpath(folder))
                return false;
            if (sub % 10 == 0) {
                QFile file(folder + QStringLiteral("/f.txt"));
                if (!file.open(QIODevice::WriteOnly) || file.write("x\n") != 2)
                    return false;
            }
        }
    }
    return true;
}

double median(QList<double> times)
{
    std::sort(times.begin(), times.end());
    return times.at(times.size() / 2);
}

// The folders below `root`, breadth first, the root first; at most `limit`.
QStringList foldersBreadthFirst(const QString &root, int limit)
{
    QStringList folders{root};
    for (qsizetype i = 0; i < folders.size() && folders.size() < limit; ++i) {
        for (const QString &name : QDir(folders.at(i)).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
            folders << folders.at(i) + QLatin1Char('/') + name;
    }
    return folders.mid(0, limit);
}

// Writes a file in each of the 100 top folders and turns the event loop until `seen`
// holds them all (or 10 s pass); the milliseconds that took.
double changesSeen(const QString &root, const QSet<QString> &seen, int round)
{
    QElapsedTimer timer;
    timer.start();
    for (int top = 0; top < 100; ++top) {
        QFile file(root + QStringLiteral("/d%1/new%2.txt").arg(top).arg(round));
        if (file.open(QIODevice::WriteOnly))
            file.write("y\n");
    }
    waitFor([&] { return seen.size() >= 100; }, 10000);
    return timer.nsecsElapsed() / 1e6;
}

int watchSetUp(const QString &base)
{
    const QString root = base + QStringLiteral("/tree");
    if (!makeTree(root)) {
        std::fprintf(stderr, "could not make the folder tree\n");
        return 1;
    }
    const HostWorkspace defaults;
    QList<double> times, plainTimes;
    int count = 0;
    qsizetype plainCount = 0;
    QSet<QString> seen, plainSeen;
    double seenAfter = 0, plainSeenAfter = 0;
    // Interleaved; the last round of each also takes the changes.
    for (int run = 0; run < 5; ++run) {
        {
            QElapsedTimer timer;
            timer.start();
            std::unique_ptr<PathEventsWatcher> watcher = PathEventsWatcher::create(
                root, 0.5,
                [&seen, &root](const QList<PathEventsWatcher::Change> &changes) {
                    for (const PathEventsWatcher::Change &change : changes) {
                        if (change.path != root)
                            seen.insert(change.path);
                    }
                },
                defaults.maxWatches);
            times << timer.nsecsElapsed() / 1e6;
            count = watcher ? watcher->watchCount() : 0;
            if (run == 4)
                seenAfter = changesSeen(root, seen, 0);
        }
        {
            QElapsedTimer timer;
            timer.start();
            QFileSystemWatcher watcher;
            const QStringList folders = foldersBreadthFirst(root, count);
            watcher.addPaths(folders);
            plainTimes << timer.nsecsElapsed() / 1e6;
            plainCount = watcher.directories().size();
            if (run == 4) {
                QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged,
                                 [&plainSeen, &root](const QString &path) {
                                     if (path != root)
                                         plainSeen.insert(path);
                                 });
                plainSeenAfter = changesSeen(root, plainSeen, 1);
            }
        }
    }
    std::printf("watch set-up, 20,000 folders below the root, median of 5:\n");
    std::printf("  ours:                    %.1f ms, %d watches\n", median(times), count);
    std::printf("  plain QFileSystemWatcher: %.1f ms, %lld watches (the same folders, walked breadth first)\n",
                median(plainTimes), static_cast<long long>(plainCount));
    std::printf("files written in 100 folders, changed folders reported:\n");
    std::printf("  ours:                    %lld, all within %.1f ms (gathered over a 0.5 s latency)\n",
                static_cast<long long>(seen.size()), seenAfter);
    std::printf("  plain QFileSystemWatcher: %lld, all within %.1f ms\n", static_cast<long long>(plainSeen.size()),
                plainSeenAfter);
    const bool ok = count > 0 && plainCount == count && seen.size() == 100 && plainSeen.size() == 100;
    if (!ok)
        std::printf("CHECK FAILED: both must watch the same folders and see the 100 changed ones\n");
    return ok ? 0 : 1;
}

int rescan(const QString &base)
{
    const std::optional<BenchRepo> repo = BenchRepo::make(base, 200, 400);
    if (!repo) {
        std::fprintf(stderr, "could not make the repository\n");
        return 1;
    }
    WorktreeManager manager;
    for (int i = 1; i < 9; ++i) {
        const WorktreeManager::Creation created = manager.createWorktree(QStringLiteral("w%1").arg(i), {}, repo->root);
        if (created.error) {
            std::fprintf(stderr, "could not make a worktree\n");
            return 1;
        }
        QFile change(created.path + QStringLiteral("/README.md"));
        if (change.open(QIODevice::Append))
            change.write("changed\n");
    }
    QList<double> times, plainTimes;
    qsizetype worktrees = 0, plainWorktrees = 0;
    int changed = -1, plainChanged = -1, worktreeChanges = -1, plainWorktreeChanges = -1;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        const HostWorktreeInfo::Scan scan = HostWorktreeInfo::scan(repo->root);
        const GitStatusSummary git = GitStatusSummary::read(repo->root);
        times << timer.nsecsElapsed() / 1e6;
        worktrees = git.isRepo ? scan.worktrees.size() : 0;
        changed = git.changedEntries();
        timer.restart();
        const auto gitOutput = [](const QStringList &arguments) {
            QProcess process;
            process.start(QStringLiteral("git"), arguments);
            process.waitForFinished(60000);
            return process.readAllStandardOutput();
        };
        const auto statusEntries = [&gitOutput](const QString &folder) {
            int entries = 0;
            for (const QByteArray &line : gitOutput({QStringLiteral("-C"), folder, QStringLiteral("status"),
                                                     QStringLiteral("--porcelain=v2"), QStringLiteral("--branch")})
                                              .split('\n')) {
                if (!line.isEmpty() && !line.startsWith('#'))
                    ++entries;
            }
            return entries;
        };
        const QByteArray list = gitOutput({QStringLiteral("-C"), repo->root, QStringLiteral("worktree"),
                                           QStringLiteral("list"), QStringLiteral("--porcelain")});
        QStringList paths;
        QString mainBranch;
        for (const QByteArray &line : list.split('\n')) {
            if (line.startsWith("worktree "))
                paths << QString::fromUtf8(line.mid(9));
            else if (line.startsWith("branch refs/heads/") && mainBranch.isEmpty())
                mainBranch = QString::fromUtf8(line.mid(18));
        }
        plainWorktreeChanges = 0;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            gitOutput({QStringLiteral("-C"), paths.at(i), QStringLiteral("diff"), QStringLiteral("--shortstat"),
                       QStringLiteral("HEAD")});
            if (i > 0)
                gitOutput({QStringLiteral("-C"), paths.at(i), QStringLiteral("diff"), QStringLiteral("--shortstat"),
                           QStringLiteral("--merge-base"), mainBranch});
            plainWorktreeChanges += statusEntries(paths.at(i));
        }
        plainChanged = statusEntries(repo->root);
        plainTimes << timer.nsecsElapsed() / 1e6;
        plainWorktrees = paths.size();
        worktreeChanges = 0;
        for (const HostWorktreeInfo &info : scan.worktrees)
            worktreeChanges += info.changes;
    }
    std::printf("rescan of a repository with %lld worktrees, %d changed entries in them, %d at its root:\n",
                static_cast<long long>(worktrees), worktreeChanges, changed);
    std::printf("  ours:                 first %.1f ms, median of 5 %.1f ms\n", times.first(), median(times));
    std::printf("  git as programs: first %.1f ms, median of 5 %.1f ms (%lld worktrees, %d changed entries in them, "
                "%d at its root)\n",
                plainTimes.first(), median(plainTimes), static_cast<long long>(plainWorktrees), plainWorktreeChanges,
                plainChanged);
    const bool ok = worktrees == 10 && plainWorktrees == worktrees && changed == plainChanged
                    && worktreeChanges == plainWorktreeChanges && worktreeChanges >= 8;
    if (!ok)
        std::printf("CHECK FAILED: both must find 10 worktrees and the same changed entries\n");
    return ok ? 0 : 1;
}
} // namespace

int main(int argc, char **argv)
{
    BenchHome home;
    QCoreApplication app(argc, argv);
    const int watched = watchSetUp(home.home.path());
    const int rescanned = rescan(home.home.path());
    return watched || rescanned ? 1 : 0;
}
