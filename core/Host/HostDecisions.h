#pragma once
// The merge that an owner's decision runs, for the review panel and host mode alike:
// the git runner behind it and OrchestrationService::performMerge, defined here.

#include <QString>

#include <optional>

// Runs the git merge of a branch into the repository's current branch.
class GitRunning
{
public:
    struct Run
    {
        std::optional<QString> launchError; // git could not be started
        qint32 status = -1;
        QString output; // standard output, then standard error, trimmed
    };

    virtual ~GitRunning() = default;
    virtual Run mergeBranch(const QString &branch, const QString &root) const = 0;
};

// git merge --no-ff --no-edit, with no time limit: a merge is never cut short half way.
class SystemGitRunner : public GitRunning
{
public:
    Run mergeBranch(const QString &branch, const QString &root) const override;
};
