/*
 * Builds a git history on disk: a main checkout with one small commit, then a worktree made
 * through WorktreeManager whose commit adds the bulk files. The order matters, since the worktree
 * needs a commit to start from. make gives nullopt at the first step that fails and leaves what
 * was already written in place.
 */
#pragma once
// A repository on "main" with a worker worktree whose one commit adds many files of a
// given size, made with the real git for the benches.

#include "WorktreeManager.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <optional>

struct BenchRepo
{
    QString root;
    QString worktree;
    QString branch = QStringLiteral("quorvane/bench");

    static bool git(const QString &dir, const QStringList &args)
    {
        QProcess p;
        // Identity, first branch and signing are set per call, so the user's own git settings for
        // them cannot change or stop a commit.
        p.start(QStringLiteral("/usr/bin/git"),
                QStringList{"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c",
                            "init.defaultBranch=main", "-c", "commit.gpgsign=false", "-C", dir}
                    + args);
        return p.waitForFinished(600000) && p.exitCode() == 0;
    }

    static std::optional<BenchRepo> make(const QString &base, int files, int bytesPerFile)
    {
        BenchRepo repo;
        repo.root = base + QStringLiteral("/repo");
        QDir().mkpath(repo.root);
        QFile readme(repo.root + QStringLiteral("/README.md"));
        if (!readme.open(QIODevice::WriteOnly) || readme.write("bench\n") != 6)
            return std::nullopt;
        // Closing flushes QFile's write buffer, so git add sees the content.
        readme.close();
        if (!git(repo.root, {"init", "-q"}) || !git(repo.root, {"add", "-A"}) || !git(repo.root, {"commit", "-qm", "init"}))
            return std::nullopt;
        WorktreeManager manager;
        const WorktreeManager::Creation created = manager.createWorktree(QStringLiteral("bench"), {}, repo.root);
        if (created.error)
            return std::nullopt;
        repo.worktree = created.path;
        const QByteArray line = QByteArray(79, 'x') + '\n';
        for (int i = 0; i < files; ++i) {
            // Files are dealt over 50 folders: file 120 lands in src/m20.
            const QString path = repo.worktree + QStringLiteral("/src/m%1/file%2.txt").arg(i % 50).arg(i);
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            // Only whole 80-byte lines are written: 1000 bytes asked gives 12 lines, 960 bytes,
            // and less than 80 gives an empty file.
            if (!f.open(QIODevice::WriteOnly) || f.write(line.repeated(bytesPerFile / line.size())) < 0)
                return std::nullopt;
        }
        if (!git(repo.worktree, {"add", "-A"}) || !git(repo.worktree, {"commit", "-qm", "many files"}))
            return std::nullopt;
        return repo;
    }
};
