#pragma once
// Real git repositories in the test's temporary home, made with the real git and a
// fixed identity, plus the diagnostics events a call left behind.

#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "ProcessRunner.h"
#include "TestHome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace GitRepoFixture {
inline ProcessRunner::Result git(const QString &dir, const QStringList &args)
{
    // An empty folder (a fixture that failed to make its repository) would make git act on
    // the repository the test runs from: its checkout, and the config every worktree shares.
    if (dir.isEmpty()) {
        ProcessRunner::Result refused;
        refused.stdErr = QStringLiteral("no repository folder given");
        return refused;
    }
    QStringList all{QStringLiteral("-c"), QStringLiteral("user.name=Fixture"),
                    QStringLiteral("-c"), QStringLiteral("user.email=fixture@example.invalid"),
                    QStringLiteral("-c"), QStringLiteral("init.defaultBranch=main"),
                    QStringLiteral("-c"), QStringLiteral("protocol.file.allow=always"),
                    QStringLiteral("-c"), QStringLiteral("commit.gpgsign=false"),
                    // Each commit would start "git maintenance run --auto" after it: a
                    // process per commit that only finds a repository of a few objects
                    // needs no packing.
                    QStringLiteral("-c"), QStringLiteral("maintenance.auto=false"),
                    QStringLiteral("-C"), dir};
    all += args;
    return ProcessRunner::runAndWait(QStringLiteral("/usr/bin/git"), all);
}

// git's trimmed standard output; empty when git failed (the caller compares).
inline QString gitOut(const QString &dir, const QStringList &args)
{
    const ProcessRunner::Result r = git(dir, args);
    return r.exitCode == 0 ? r.stdOut.trimmed() : QString();
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool commitAll(const QString &dir, const QString &message)
{
    return git(dir, {QStringLiteral("add"), QStringLiteral("-A")}).exitCode == 0
        && git(dir, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), message}).exitCode == 0;
}

// Makes dir a repository with one commit holding README.md.
inline bool initRepo(const QString &dir)
{
    return git(dir, {QStringLiteral("init"), QStringLiteral("-q")}).exitCode == 0
        && writeFile(dir + QStringLiteral("/README.md"), "hello\n") && commitAll(dir, QStringLiteral("init"));
}

// A repository on "main" with one commit holding README.md; empty on failure.
inline QString makeRepo(const QString &name)
{
    const QString dir = TestHome::makeDir(name);
    if (!initRepo(dir))
        return {};
    return QFileInfo(dir).canonicalFilePath();
}

inline QList<DiagEvent> eventsSince(const QDateTime &since, const QString &kind)
{
    Diag::store().flush();
    QList<DiagEvent> found;
    for (const DiagEvent &e : Diag::store().events(since, QDateTime::currentDateTimeUtc().addSecs(5)))
        if (e.kind() == kind)
            found.append(e);
    return found;
}
}
