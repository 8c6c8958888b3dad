#pragma once
// A real repository on "main" with a worker's worktree on "quorvane/feature" holding one
// commit, as the spawn tool leaves it; the merges of the tests commit as "Fixture".

#include "GitRepoFixture.h"
#include "WorktreeManager.h"

#include <QDir>
#include <QFile>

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
        // The product's own merges commit with the repository's identity. Written as
        // "git config" would write it, in one append instead of a git process per key.
        QFile config(root + "/.git/config");
        if (!config.open(QIODevice::Append)
            || config.write("[user]\n\tname = Fixture\n\temail = fixture@example.invalid\n"
                            "[commit]\n\tgpgsign = false\n") < 0)
            return false;
        config.close();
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
