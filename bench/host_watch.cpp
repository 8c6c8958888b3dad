// What the host's workspace watching costs: the time to set up the watches of a
// 20,000-folder project and how many it holds, and one rescan (worktrees and the root's git
// status) of a repository with ten worktrees. Prints ms and counts.

#include "BenchHome.h"
#include "BenchRepo.h"
#include "Host/GitStatusSummary.h"
#include "Host/HostWorkspace.h"
#include "Platform/PathEventsWatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>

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

void watchSetUp(const QString &base)
{
    const QString root = base + QStringLiteral("/tree");
    if (!makeTree(root)) {
        std::fprintf(stderr, "could not make the folder tree\n");
        return;
    }
    const HostWorkspace defaults;
    QList<double> times;
    int count = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        std::unique_ptr<PathEventsWatcher> watcher =
            PathEventsWatcher::create(root, 0.5, [](const QList<PathEventsWatcher::Change> &) {}, defaults.maxWatches);
        times << timer.nsecsElapsed() / 1e6;
        count = watcher ? watcher->watchCount() : 0;
    }
    std::sort(times.begin(), times.end());
    std::printf("watch set-up, 20,000 folders below the root: %d watches; %.1f ms median of 5 (%.1f .. %.1f)\n",
                count, times.at(2), times.first(), times.last());
}

void rescan(const QString &base)
{
    const std::optional<BenchRepo> repo = BenchRepo::make(base, 200, 400);
    if (!repo) {
        std::fprintf(stderr, "could not make the repository\n");
        return;
    }
    WorktreeManager manager;
    for (int i = 1; i < 9; ++i) {
        const WorktreeManager::Creation created = manager.createWorktree(QStringLiteral("w%1").arg(i), {}, repo->root);
        if (created.error) {
            std::fprintf(stderr, "could not make a worktree\n");
            return;
        }
        QFile change(created.path + QStringLiteral("/README.md"));
        if (change.open(QIODevice::Append))
            change.write("changed\n");
    }
    QList<double> times;
    qsizetype worktrees = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        const HostWorktreeInfo::Scan scan = HostWorktreeInfo::scan(repo->root);
        const GitStatusSummary git = GitStatusSummary::read(repo->root);
        times << timer.nsecsElapsed() / 1e6;
        worktrees = git.isRepo ? scan.worktrees.size() : 0;
    }
    std::printf("rescan of a repository with %lld worktrees: first %.1f ms, median of 5 %.1f ms\n",
                static_cast<long long>(worktrees), times.first(),
                [&times] {
                    QList<double> sorted = times;
                    std::sort(sorted.begin(), sorted.end());
                    return sorted.at(2);
                }());
}
} // namespace

int main(int argc, char **argv)
{
    BenchHome home;
    QCoreApplication app(argc, argv);
    watchSetUp(home.home.path());
    rescan(home.home.path());
    return 0;
}
