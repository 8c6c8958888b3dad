#pragma once
// The sidebar tests' repository: "main" with worktrees of every kind the sidebar tells
// apart, made with the real git in the test's home.

#include "GitRepoFixture.h"
#include "TestHome.h"
#include "WorktreeRegistry.h"

#include <QFileInfo>

inline QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// A repository on "main" and its worktrees: an agent worktree with a recorded base,
// committed and uncommitted changes; one without a base with an uncommitted change; a
// second base worktree and a detached one.
struct SidebarRepository
{
    QString root;
    QString feature;
    QString nobase;
    QString other;
    QString detached;

    bool make(const QString &name)
    {
        root = GitRepoFixture::makeRepo(name);
        if (root.isEmpty())
            return false;
        const QString home = TestHome::path() + QLatin1Char('/') + name;
        const auto add = [&](const QStringList &args, const QString &path) {
            return GitRepoFixture::git(root, QStringList{QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q")}
                                                 + args + QStringList{path})
                       .exitCode
                == 0;
        };
        if (!add({QStringLiteral("-b"), QStringLiteral("quorvane/feat")}, home + QStringLiteral("-feat"))
            || !add({QStringLiteral("-b"), QStringLiteral("quorvane/nobase")}, home + QStringLiteral("-nobase"))
            || !add({QStringLiteral("-b"), QStringLiteral("other")}, home + QStringLiteral("-other"))
            || !add({QStringLiteral("--detach")}, home + QStringLiteral("-detached")))
            return false;
        feature = canonical(home + QStringLiteral("-feat"));
        nobase = canonical(home + QStringLiteral("-nobase"));
        other = canonical(home + QStringLiteral("-other"));
        detached = canonical(home + QStringLiteral("-detached"));
        const std::optional<WorktreeRegistry::Paths> files = WorktreeRegistry::locate(root);
        return files
            && WorktreeRegistry::record(files->registryFile, feature, QStringLiteral("main"), false,
                                        QDateTime::currentDateTimeUtc())
            && GitRepoFixture::writeFile(feature + QStringLiteral("/feat.txt"), "one\ntwo\nthree\n")
            && GitRepoFixture::commitAll(feature, QStringLiteral("feature work"))
            && GitRepoFixture::writeFile(feature + QStringLiteral("/README.md"), "hello\nmore\n")
            && GitRepoFixture::writeFile(nobase + QStringLiteral("/README.md"), "bye\n");
    }
};

