#include "Host/HostDecisions.h"

#include "Diagnostics/Diag.h"
#include "GitRunner.h"
#include "GraphemeText.h"
#include "Orchestration/OrchestrationService.h"

namespace {
const QString kGit = QStringLiteral("Git");

// The merge must act on the repository it names, whatever GIT_DIR or GIT_WORK_TREE the
// application was started with.
GitRunner::Options inRepository(const QString &root)
{
    GitRunner::Options options;
    options.workingDirectory = root;
    options.environment = GitRunner::environmentWithoutGitVariables();
    return options;
}

ProcessRunner::Result runGit(const QString &root, const QStringList &arguments)
{
    return GitRunner::run(QStringList{QStringLiteral("-C"), root} + arguments, GitRunner::Limit::untimed,
                          inRepository(root));
}

// A refused merge must not leave the owner's project half merged: when git stopped with
// a merge in progress (conflicts), the conflicted paths are named and the merge undone.
// The note for the output, or none when no merge was left in progress.
std::optional<QString> abortUnfinishedMerge(const QString &root, const QString &branch)
{
    const ProcessRunner::Result head =
        runGit(root, {QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                      QStringLiteral("MERGE_HEAD")});
    if (head.exitCode != 0)
        return std::nullopt;
    const ProcessRunner::Result conflicted =
        runGit(root, {QStringLiteral("diff"), QStringLiteral("--name-only"), QStringLiteral("-z"),
                      QStringLiteral("--diff-filter=U")});
    // NUL-separated, so a path is named as it is, never in git's quoted form.
    const QStringList paths = conflicted.stdOut.split(QChar(0), Qt::SkipEmptyParts);
    const ProcessRunner::Result abort = runGit(root, {QStringLiteral("merge"), QStringLiteral("--abort")});
    QString note = QStringLiteral("conflicts in: ") + paths.join(QStringLiteral(", "));
    if (abort.exitCode != 0) {
        const QString error = QString(abort.stdOut + abort.stdErr).trimmed();
        Diag::log(DiagLevel::error, QStringLiteral("merge_abort_failed"), kGit,
                  QStringLiteral("git merge --abort failed"),
                  {{QStringLiteral("branch"), branch},
                   {QStringLiteral("repo"), root},
                   {QStringLiteral("git_error"), GraphemeText::left(error, 400)}});
        note += QStringLiteral("\ngit merge --abort failed: ") + error;
    }
    return note;
}
} // namespace

GitRunning::Run SystemGitRunner::mergeBranch(const QString &branch, const QString &root) const
{
    // "--" ends the options: a branch named "-x" is merged, never read as a flag.
    const ProcessRunner::Result r = runGit(root, {QStringLiteral("merge"), QStringLiteral("--no-ff"),
                                                  QStringLiteral("--no-edit"), QStringLiteral("--"), branch});
    Run run;
    if (GitRunner::failedToStart(r)) {
        run.launchError = r.stdErr.trimmed();
        return run;
    }
    run.status = r.exitCode;
    run.output = QString(r.stdOut + r.stdErr).trimmed();
    return run;
}

QJsonObject OrchestrationService::performMerge(const QString &branch, const QString &into, const QString &root,
                                               const GitRunning &git)
{
    const Diag::Details where{{QStringLiteral("branch"), branch},
                              {QStringLiteral("into"), into},
                              {QStringLiteral("repo"), root}};
    GitRunning::Run run = git.mergeBranch(branch, root);
    if (run.launchError) {
        Diag::Details details = where;
        details.insert(QStringLiteral("git_error"), GraphemeText::left(run.launchError->trimmed(), 400));
        Diag::log(DiagLevel::error, QStringLiteral("merge_failed"), kGit, QStringLiteral("git merge could not run"),
                  details);
        return {{QStringLiteral("merged"), false}, {QStringLiteral("error"), *run.launchError}};
    }
    if (run.status != 0) {
        if (const std::optional<QString> note = abortUnfinishedMerge(root, branch))
            run.output = QString(run.output + QLatin1Char('\n') + *note).trimmed();
        Diag::Details details = where;
        details.insert(QStringLiteral("exit_code"), QString::number(run.status));
        details.insert(QStringLiteral("git_error"), GraphemeText::left(run.output.trimmed(), 400));
        Diag::log(DiagLevel::error, QStringLiteral("merge_failed"), kGit,
                  QStringLiteral("git merge failed (exit ") + QString::number(run.status) + QLatin1Char(')'), details);
    } else {
        Diag::log(DiagLevel::info, QStringLiteral("merge_done"), kGit, QStringLiteral("branch merged"), where);
    }
    return {{QStringLiteral("merged"), run.status == 0},
            {QStringLiteral("branch"), branch},
            {QStringLiteral("into"), into},
            {QStringLiteral("output"), run.output}};
}
