#pragma once
// A real repository on "main" with a worker's worktree on "quorvane/feature" holding one
// commit, as the spawn tool leaves it; the merges of the tests commit as "Fixture".

#include "GitRepoFixture.h"
#include "WorktreeManager.h"

#include <QDir>

struct MergeProject
{
    QString root;
    QString worktree;
    QString branch = QStringLiteral("quorvane/feature");

    bool make(const QString &name) { return makeAt(TestHome::makeDir(name)); }

    // In an existing folder, such as the project folder a real agent was prepared for.
    bool makeAt(const QString &folder)
    {
        using GitRepoFixture::git;
        if (folder.isEmpty() || git(folder, {"init", "-q"}).exitCode != 0
            || !GitRepoFixture::writeFile(folder + "/README.md", "hello\n")
            || !GitRepoFixture::commitAll(folder, QStringLiteral("init")))
            return false;
        root = QFileInfo(folder).canonicalFilePath();
        for (const auto &[key, value] : {std::pair{"user.name", "Fixture"}, {"user.email", "fixture@example.invalid"},
                                         {"commit.gpgsign", "false"}}) {
            if (git(root, {"config", key, value}).exitCode != 0)
                return false;
        }
        WorktreeManager manager;
        const WorktreeManager::Creation created = manager.createWorktree(QStringLiteral("feature"), {}, root);
        if (created.error)
            return false;
        worktree = created.path;
        return GitRepoFixture::writeFile(worktree + "/feature.txt", "from the worker\n")
            && GitRepoFixture::commitAll(worktree, QStringLiteral("worker's change"));
    }

    QString git(const QStringList &args, const QString &in = {}) const
    {
        return GitRepoFixture::gitOut(in.isEmpty() ? root : in, args);
    }
    bool hasBranch(const QString &name) const
    {
        return GitRepoFixture::git(root, {"rev-parse", "-q", "--verify", "refs/heads/" + name}).exitCode == 0;
    }
    bool hasMergeHead() const
    {
        return GitRepoFixture::git(root, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exitCode == 0;
    }
    // The parents of the current commit: two after a merge commit.
    qsizetype headParents() const { return git({"rev-list", "--parents", "-n", "1", "HEAD"}).split(' ').size() - 1; }
};
