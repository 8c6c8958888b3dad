// Publishing a worker's branch: push it to origin, then open a pull request with gh.

#include "Diagnostics/Diag.h"
#include "GraphemeText.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/SystemPRCommandRunner.h"

#include <QRegularExpression>

namespace {
const QString kGit = QStringLiteral("Git");
}

QStringList OrchestrationService::pushArguments(const QString &branch, const QString &root,
                                                const std::optional<QString> &reviewed)
{
    // "--end-of-options" would make the "--" below a refspec; the branch is checked instead.
    // A reviewed commit is pushed by itself: the branch may move between the check and
    // the push.
    return {QStringLiteral("-c"), QStringLiteral("core.fsmonitor=false"), QStringLiteral("-C"), root,
            QStringLiteral("push"), QStringLiteral("-u"), QStringLiteral("origin"), QStringLiteral("--"),
            reviewed && !reviewed->isEmpty() ? *reviewed + QStringLiteral(":refs/heads/") + branch : branch};
}

std::optional<QString> OrchestrationService::extractPRURL(const QString &output)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    for (const QString &piece : output.split(whitespace, Qt::SkipEmptyParts))
        if (piece.startsWith(QLatin1String("https://")))
            return piece;
    return std::nullopt;
}

QJsonObject OrchestrationService::performCreatePR(const QString &branch, const QString &base, const QString &root,
                                                  const QString &title, const QString &body, const QString &ghPath,
                                                  const PRCommandRunning &runner, const std::optional<QString> &reviewed)
{
    for (const QString &name : {branch, base}) {
        // git and gh would read such a name as an option.
        if (name.isEmpty() || name.startsWith(QLatin1Char('-')))
            return {{QStringLiteral("created"), false},
                    {QStringLiteral("stage"), QStringLiteral("push")},
                    {QStringLiteral("error"), QStringLiteral("Refused: the branch name '%1' is not usable").arg(name)}};
    }
    // The push publishes whatever the branch points to: commits the worker added after the
    // owner's review would go out unseen.
    if (const std::optional<QString> refusal =
            movedSinceReview(root, branch, reviewed, QStringLiteral("creating a pull request")))
        return {{QStringLiteral("created"), false},
                {QStringLiteral("stage"), QStringLiteral("push")},
                {QStringLiteral("error"), *refusal}};
    const auto gitError = [](const QString &output) { return GraphemeText::left(output.trimmed(), 400); };

    const PRCommandRunning::Run push =
        runner.run(QStringLiteral("/usr/bin/git"), pushArguments(branch, root, reviewed), root);
    if (push.status != 0) {
        Diag::log(DiagLevel::error, QStringLiteral("pr_push_failed"), kGit, QStringLiteral("git push for a PR failed"),
                  {{QStringLiteral("branch"), branch},
                   {QStringLiteral("repo"), root},
                   {QStringLiteral("git_error"), gitError(push.output)}});
        return {{QStringLiteral("created"), false}, {QStringLiteral("stage"), QStringLiteral("push")},
                {QStringLiteral("error"), push.output}};
    }
    // "-u" sets no upstream for a commit pushed by itself; the branch still gets the one a
    // push of its name would give it, written as "-u" writes it (a clone of one branch
    // has no remote-tracking ref to point at). Nothing depends on it: a failure is let be.
    if (reviewed && !reviewed->isEmpty()) {
        const QString section = QStringLiteral("branch.") + branch;
        const QList<std::pair<QString, QString>> upstream{{QStringLiteral(".remote"), QStringLiteral("origin")},
                                                          {QStringLiteral(".merge"), QStringLiteral("refs/heads/") + branch}};
        for (const auto &[key, value] : upstream)
            runner.run(QStringLiteral("/usr/bin/git"),
                       {QStringLiteral("-c"), QStringLiteral("core.fsmonitor=false"), QStringLiteral("-C"), root,
                        QStringLiteral("config"), section + key, value},
                       root);
    }

    const PRCommandRunning::Run gh =
        runner.run(ghPath,
                   {QStringLiteral("pr"), QStringLiteral("create"), QStringLiteral("--head"), branch,
                    QStringLiteral("--base"), base, QStringLiteral("--title"), title, QStringLiteral("--body"), body},
                   root);
    const std::optional<QString> url = extractPRURL(gh.output);
    if (gh.status == 0) {
        QJsonObject created{{QStringLiteral("created"), true},
                            {QStringLiteral("branch"), branch},
                            {QStringLiteral("base"), base},
                            {QStringLiteral("output"), gh.output}};
        if (url)
            created.insert(QStringLiteral("url"), *url);
        return created;
    }
    static const QRegularExpression pullNumber(QStringLiteral("/pull/\\d+$"));
    if (url && pullNumber.match(*url).hasMatch())
        return {{QStringLiteral("created"), false},
                {QStringLiteral("exists"), true},
                {QStringLiteral("url"), *url},
                {QStringLiteral("error"), gh.output}};
    Diag::log(DiagLevel::error, QStringLiteral("pr_create_failed"), kGit, QStringLiteral("gh pr create failed"),
              {{QStringLiteral("branch"), branch},
               {QStringLiteral("base"), base},
               {QStringLiteral("repo"), root},
               {QStringLiteral("git_error"), gitError(gh.output)}});
    return {{QStringLiteral("created"), false}, {QStringLiteral("stage"), QStringLiteral("gh")},
            {QStringLiteral("error"), gh.output}};
}
