#include "Host/HostDecisions.h"

#include "Diagnostics/Diag.h"
#include "GitRunner.h"
#include "GraphemeText.h"
#include "Orchestration/OrchestrationService.h"
#include "AppSettings.h"
#include "Host/HostProtocol.h"
#include "Platform/MainQueue.h"
#include "Updates/CriticalOperation.h"
#include "WorktreeManager.h"

#include <QPointer>
#include <QSemaphore>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <limits>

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

// git keeps MERGE_HEAD from a merge's start until it is committed or aborted.
bool mergeInProgress(const QString &root)
{
    return runGit(root, {QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                         QStringLiteral("MERGE_HEAD")})
               .exitCode
           == 0;
}

// A refused merge must not leave the owner's project half merged: when git stopped with
// a merge in progress (conflicts), the conflicted paths are named and the merge undone.
// The note for the output, or none when no merge was left in progress.
std::optional<QString> abortUnfinishedMerge(const QString &root, const QString &branch)
{
    if (!mergeInProgress(root))
        return std::nullopt;
    const ProcessRunner::Result conflicted =
        runGit(root, {QStringLiteral("diff"), QStringLiteral("--name-only"), QStringLiteral("-z"),
                      QStringLiteral("--diff-filter=U")});
    // NUL-separated, so a path is named as it is, never in git's quoted form.
    const QStringList paths = conflicted.stdOut.split(QChar(0), Qt::SkipEmptyParts);
    const ProcessRunner::Result abort = runGit(root, {QStringLiteral("merge"), QStringLiteral("--abort")});
    // git also stops short of the commit with nothing in conflict: a hook of the owner's
    // refused it, or it could not be signed. git's own advice then is to commit.
    QString note = paths.isEmpty() ? QStringLiteral("the merge stopped before its commit and was undone")
                                   : QStringLiteral("conflicts in: ") + paths.join(QStringLiteral(", "));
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
// What the root's HEAD names, as `git symbolic-ref -q HEAD` answers; read once for the
// checks below.
ProcessRunner::Result readHead(const QString &root)
{
    return runGit(root, {QStringLiteral("symbolic-ref"), QStringLiteral("-q"), QStringLiteral("HEAD")});
}

// Only a repository whose HEAD is readable and names no branch: a folder that is no
// repository is left to the merge to report.
bool detachedHead(const QString &root, const ProcessRunner::Result &head)
{
    if (GitRunner::failedToStart(head) || head.exitCode != 1)
        return false;
    return runGit(root, {QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                         QStringLiteral("HEAD")})
               .exitCode
           == 0;
}

// The branch checked out in the repository root, read as git names it; none when HEAD
// names no branch or cannot be read.
std::optional<QString> checkedOutBranch(const ProcessRunner::Result &head)
{
    QString ref = head.stdOut;
    if (ref.endsWith(QLatin1Char('\n')))
        ref.chop(1);
    const QString heads = QStringLiteral("refs/heads/");
    if (GitRunner::failedToStart(head) || head.exitCode != 0 || !ref.startsWith(heads))
        return std::nullopt;
    return ref.mid(heads.size());
}

// What a commit holds at the worktrees' place, as git lists it; empty when nothing. That
// is a ".quorvane" that is no folder, or anything at ".quorvane/worktrees".
QString worktreesFolderEntries(const QString &root, const QString &revision)
{
    const auto list = [&](const QString &path) {
        const ProcessRunner::Result r =
            runGit(root, {QStringLiteral("ls-tree"), QStringLiteral("-z"), QStringLiteral("--full-tree"),
                          QStringLiteral("--end-of-options"), revision, QStringLiteral("--"), path});
        return r.exitCode == 0 ? r.stdOut : QString();
    };
    const QString product = list(QStringLiteral(".quorvane"));
    // "<mode> <type> <object>\t<path>"
    if (product.isEmpty() || product.section(QLatin1Char(' '), 1, 1) != QLatin1String("tree"))
        return product;
    return list(QStringLiteral(".quorvane/worktrees"));
}

// The worktrees live in the project's ".quorvane/worktrees", which the project ignores, and
// git replaces ignored files without asking: a merge that brings anything to that place
// deletes every worker's worktree, uncommitted work and all, and still reports success.
// The refusal, or none.
std::optional<QString> mergesOverWorktrees(const QString &root, const QString &branch, const QString &revision)
{
    const QString entries = worktreesFolderEntries(root, revision);
    if (entries.isEmpty() || entries == worktreesFolderEntries(root, QStringLiteral("HEAD")))
        return std::nullopt;
    return QStringLiteral("%1 puts files where the worktrees live (.quorvane/worktrees); merging it would delete "
                          "them")
        .arg(branch);
}
} // namespace

GitRunning::Run SystemGitRunner::mergeBranch(const QString &branch, const QString &root, const QString &commit) const
{
    // "--" ends the options: a branch named "-x" is merged, never read as a flag. A commit
    // is merged under the branch's name, as the branch itself would be. An owner's
    // "merge.autoStash" would set their uncommitted edits aside and put them back over the
    // merge, conflict markers and all, and still report success: git refuses such a merge
    // instead. Their "color.diff = always" would colour the output the crown is given.
    QStringList args{QStringLiteral("-c"), QStringLiteral("merge.autoStash=false"), QStringLiteral("-c"),
                     QStringLiteral("color.diff=never"), QStringLiteral("merge"), QStringLiteral("--no-ff"),
                     QStringLiteral("--no-edit")};
    if (!commit.isEmpty())
        args << QStringLiteral("-m") << QStringLiteral("Merge branch '%1'").arg(branch);
    args << QStringLiteral("--") << (commit.isEmpty() ? branch : commit);
    const ProcessRunner::Result r = runGit(root, args);
    Run run;
    if (GitRunner::failedToStart(r)) {
        run.launchError = r.stdErr.trimmed();
        return run;
    }
    run.status = r.exitCode;
    run.output = QString(r.stdOut + r.stdErr).trimmed();
    return run;
}

std::optional<QString> OrchestrationService::movedSinceReview(const QString &root, const QString &branch,
                                                              const std::optional<QString> &reviewed,
                                                              const QString &before)
{
    if (!reviewed)
        return std::nullopt;
    if (reviewed->isEmpty())
        return QStringLiteral("nothing of %1 has been shown for review yet; merge once its diff is shown").arg(branch);
    const ProcessRunner::Result tip =
        runGit(root, {QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                      QStringLiteral("--end-of-options"), QStringLiteral("refs/heads/") + branch + QStringLiteral("^{commit}")});
    const QString now = tip.exitCode == 0 ? tip.stdOut.trimmed() : QString();
    if (now == *reviewed)
        return std::nullopt;
    return QStringLiteral("%1 has moved since the review (reviewed %2, now %3); review it again before %4")
        .arg(branch, reviewed->left(12), now.isEmpty() ? QStringLiteral("gone") : now.left(12), before);
}

QJsonObject OrchestrationService::performMerge(const QString &branch, const QString &into, const QString &root,
                                               const GitRunning &git, const std::optional<QString> &reviewed)
{
    const Diag::Details where{{QStringLiteral("branch"), branch},
                              {QStringLiteral("into"), into},
                              {QStringLiteral("repo"), root}};
    const auto refuse = [&where](const QString &refusal) {
        Diag::Details details = where;
        details.insert(QStringLiteral("git_error"), refusal);
        Diag::log(DiagLevel::error, QStringLiteral("merge_failed"), kGit, QStringLiteral("git merge refused"), details);
        return QJsonObject{{QStringLiteral("merged"), false}, {QStringLiteral("error"), refusal}};
    };
    // A merge on a detached HEAD would land on no branch at all: the commit is lost the
    // moment anything is checked out. Refused before git merges anything.
    const ProcessRunner::Result head = readHead(root);
    if (detachedHead(root, head))
        return refuse(QStringLiteral("the repository root is on a detached HEAD"));
    // A merge already under way is the owner's own, or one a killed run left stopped at
    // its conflicts: git would not start this one, and undoing "the unfinished merge"
    // afterwards would throw away whatever the owner has resolved so far.
    if (mergeInProgress(root))
        return refuse(QStringLiteral("a merge is already in progress in the project; commit or abort it first"));
    // git merges into whatever the root has checked out when it runs. The owner approved
    // a merge into `into`: a root switched to another branch since the ask (by the crown,
    // while the decision waited) took the worker's branch into that one instead, and the
    // reply still said `into`.
    if (const std::optional<QString> current = checkedOutBranch(head); current && !into.isEmpty() && *current != into)
        return refuse(QStringLiteral("the repository root is on %1 now, not on %2 as when the merge was asked; "
                                     "ask again to merge into %1")
                          .arg(*current, into));
    if (const std::optional<QString> refusal = movedSinceReview(root, branch, reviewed, QStringLiteral("merging")))
        return refuse(*refusal);
    if (const std::optional<QString> refusal = mergesOverWorktrees(
            root, branch, reviewed ? *reviewed : QStringLiteral("refs/heads/") + branch))
        return refuse(*refusal);
    GitRunning::Run run = git.mergeBranch(branch, root, reviewed.value_or(QString()));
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

// ---- The owner's decisions on a host

namespace {
const QString kHost = QStringLiteral("Host");

// What the waiting merge request hears from the result of performMerge.
ReviewOutcome outcomeOf(const QJsonObject &result, bool cleanup)
{
    const QJsonValue merged = result.value(QStringLiteral("merged"));
    const QJsonValue output = result.value(QStringLiteral("output"));
    const QString text = output.isString() ? output.toString() : QString();
    if (merged.isBool() && merged.toBool())
        return ReviewOutcome::merged(text, cleanup);
    const QJsonValue error = result.value(QStringLiteral("error"));
    if (error.isString())
        return ReviewOutcome::failed(error.toString());
    return ReviewOutcome::failed(text.isEmpty() ? QStringLiteral("git error") : text);
}

double epochSeconds(const QDateTime &date)
{
    return double(date.toMSecsSinceEpoch()) / 1000.0;
}
} // namespace

QString HostDecisions::ResolveError::description() const
{
    if (kind == Kind::busy)
        return QStringLiteral("decision ") + id + QStringLiteral(" is already being carried out");
    return QStringLiteral("no pending decision ") + id;
}

HostDecisions::HostDecisions(QObject *parent)
    : QObject(parent)
    , m_git(std::make_shared<SystemGitRunner>())
{
}

HostDecisions::~HostDecisions()
{
    for (QTimer *timer : std::as_const(m_timers))
        timer->stop();
    const auto merges = std::exchange(m_mergeCompletions, {});
    const auto confirms = std::exchange(m_confirmCompletions, {});
    for (const MergeCompletion &completion : merges)
        completion(ReviewOutcome::declined());
    for (const std::function<void(bool)> &completion : confirms)
        completion(false);
}

QString HostDecisions::kindRawValue(Kind kind)
{
    return kind == Kind::merge ? QStringLiteral("merge") : QStringLiteral("close");
}

void HostDecisions::publish(const QString &name, const QJsonObject &fields)
{
    if (emitEvent)
        emitEvent(HostProtocol::event(name, fields));
}

QJsonObject HostDecisions::info(const Pending &pending)
{
    QJsonObject info{{QStringLiteral("id"), pending.id},
                     {QStringLiteral("kind"), kindRawValue(pending.kind)},
                     {QStringLiteral("project"), pending.project},
                     {QStringLiteral("created_at"), epochSeconds(pending.createdAt)},
                     {QStringLiteral("title"), pending.title},
                     {QStringLiteral("message"), pending.message}};
    const auto optional = [&info](const char *key, const std::optional<QString> &value) {
        if (value)
            info.insert(QLatin1String(key), *value);
    };
    optional("branch", pending.branch);
    optional("into", pending.into);
    optional("base", pending.base);
    optional("worktree", pending.worktreePath);
    if (pending.autoMergeAt)
        info.insert(QStringLiteral("auto_merge_at"), epochSeconds(*pending.autoMergeAt));
    if (pending.inFlight)
        info.insert(QStringLiteral("in_flight"), true);
    return info;
}

QJsonArray HostDecisions::list() const
{
    QList<Pending> open;
    for (const QString &id : m_order)
        open << m_pending.value(id);
    std::stable_sort(open.begin(), open.end(),
                     [](const Pending &a, const Pending &b) { return a.createdAt < b.createdAt; });
    QJsonArray infos;
    for (const Pending &pending : open)
        infos << info(pending);
    return infos;
}

void HostDecisions::recordShownCommit(const QString &id, const QString &commit)
{
    const auto found = m_pending.find(id);
    if (found != m_pending.end() && !found->inFlight)
        found->shownCommit = commit;
}

std::optional<HostDecisions::Pending> HostDecisions::pending(const QString &id) const
{
    const auto found = m_pending.constFind(id);
    return found == m_pending.cend() ? std::nullopt : std::optional<Pending>(*found);
}

void HostDecisions::proposeMerge(const QString &project, const QString &worktreePath, const QString &branch,
                                 const QString &repoRoot, MergeCompletion completion)
{
    WorktreeManager worktrees;
    const std::optional<QString> current = worktrees.detectDefaultBranch(repoRoot);
    const QString base =
        worktrees.recordedBaseBranch(repoRoot, worktreePath).value_or(current.value_or(QStringLiteral("main")));
    const QString into = current.value_or(base);

    Pending pending;
    pending.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    pending.kind = Kind::merge;
    pending.project = project;
    pending.createdAt = QDateTime::currentDateTimeUtc();
    pending.title = QStringLiteral("Merge ") + branch + QStringLiteral(" → ") + into;
    pending.message = QStringLiteral("The orchestrator asks to merge ") + branch + QStringLiteral(" into ") + into
                      + QLatin1Char('.');
    pending.branch = branch;
    pending.into = into;
    pending.base = base;
    pending.worktreePath = worktreePath;
    pending.repoRoot = repoRoot;
    // Read at each proposal: the owner may have changed the setting in the meantime.
    const qint64 seconds = AppSettings::mergeAutoConfirmSeconds();
    if (AppSettings::mergeAutoConfirmEnabled() && seconds > 0) {
        // Capped where the wire still carries the end as a date (2^53 milliseconds, as
        // HostProtocol::seconds reads it): far beyond, the date is invalid, and an invalid
        // date counts as already over, so "never" would merge at once.
        constexpr qint64 lastCarriedMs = qint64(1) << 53;
        const qint64 room = (lastCarriedMs - pending.createdAt.toMSecsSinceEpoch()) / 1000;
        const qint64 capped = std::min<qint64>(seconds, room);
        pending.autoMergeAt = pending.createdAt.addMSecs(capped * 1000);
        startCountdown(pending.id, *pending.autoMergeAt);
    }
    m_pending.insert(pending.id, pending);
    m_order << pending.id;
    m_mergeCompletions.insert(pending.id, std::move(completion));
    Diag::log(DiagLevel::info, QStringLiteral("host_decision_pending"), kHost, QStringLiteral("merge decision raised"),
              {{QStringLiteral("decision"), pending.id}, {QStringLiteral("project"), project},
               {QStringLiteral("branch"), branch}, {QStringLiteral("into"), into}});
    publish(QStringLiteral("decision.pending"), {{QStringLiteral("decision"), info(pending)}});
}

bool HostDecisions::confirm(const QString &project, const QString &title, const QString &message)
{
    // The answer can only be registered on the main thread: waiting there would never end.
    if (MainQueue::isMainThread()) {
        Diag::log(DiagLevel::error, QStringLiteral("host_confirm_main_thread"), kHost,
                  QStringLiteral("a confirmation was asked on the main thread and answered no"),
                  {{QStringLiteral("project"), project}, {QStringLiteral("title"), title}});
        return false;
    }
    struct Answer
    {
        QSemaphore ready;
        bool approved = false;
    };
    const auto answer = std::make_shared<Answer>();
    const auto reply = [answer](bool approved) {
        answer->approved = approved;
        answer->ready.release();
    };
    MainQueue::async([self = QPointer<HostDecisions>(this), project, title, message, reply] {
        // Closing the project declined what was raised for it; this came after.
        if (!self || (self->isProjectOpen && !self->isProjectOpen(project))) {
            reply(false);
            return;
        }
        Pending pending;
        pending.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        pending.kind = Kind::close;
        pending.project = project;
        pending.createdAt = QDateTime::currentDateTimeUtc();
        pending.title = title;
        pending.message = message;
        self->m_pending.insert(pending.id, pending);
        self->m_order << pending.id;
        self->m_confirmCompletions.insert(pending.id, reply);
        self->publish(QStringLiteral("decision.pending"), {{QStringLiteral("decision"), info(pending)}});
    });
    answer->ready.acquire();
    return answer->approved;
}

namespace {
// Far countdowns may read as "forever", which QDeadlineTimer tells as -1.
qint64 countdownMsecsLeft(const QDeadlineTimer &deadline)
{
    return deadline.isForever() ? std::numeric_limits<qint64>::max() : deadline.remainingTime();
}
} // namespace

void HostDecisions::startCountdown(const QString &id, const QDateTime &at)
{
    // The end is kept on the monotonic clock: a wall clock set back during the countdown
    // (NTP, the owner) must not put the merge off by the jump, while the clients, whose
    // clocks did not move, already show it as due.
    const qint64 left = std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(at));
    m_deadlines.insert(id, QDeadlineTimer(left));
    startCountdownLeg(id);
}

void HostDecisions::startCountdownLeg(const QString &id)
{
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    // A countdown longer than a timer can hold is run in legs.
    const qint64 left = std::max<qint64>(0, countdownMsecsLeft(m_deadlines.value(id)));
    timer->setInterval(int(std::min<qint64>(left, std::numeric_limits<int>::max())));
    connect(timer, &QTimer::timeout, this, [this, id] { countdownFired(id); });
    m_timers.insert(id, timer);
    timer->start();
}

void HostDecisions::stopCountdown(const QString &id)
{
    if (QTimer *timer = m_timers.take(id)) {
        timer->stop();
        timer->deleteLater();
    }
    m_deadlines.remove(id);
}

void HostDecisions::countdownFired(const QString &id)
{
    const std::optional<Pending> waiting = pending(id);
    const qint64 left = countdownMsecsLeft(m_deadlines.value(id));
    if (QTimer *timer = m_timers.take(id))
        timer->deleteLater();
    if (waiting && waiting->autoMergeAt && left > 1000) {
        startCountdownLeg(id);
        return;
    }
    stopCountdown(id);
    // The decision may be in flight or gone meanwhile: nothing more to do then.
    resolve(id, true, true, QStringLiteral("countdown"));
}

std::optional<HostDecisions::ResolveError> HostDecisions::resolve(const QString &id, bool approve, bool cleanup,
                                                                  const QString &by)
{
    const auto found = m_pending.find(id);
    if (found == m_pending.end())
        return ResolveError{ResolveError::Kind::unknown, id};
    if (found->inFlight)
        return ResolveError{ResolveError::Kind::busy, id};
    stopCountdown(id);

    if (found->kind == Kind::merge && approve) {
        found->inFlight = true;
        found->autoMergeAt.reset();
        const Pending merging = *found;
        // The tool call gets its answer even when this object is gone before git returns.
        MergeCompletion completion = m_mergeCompletions.take(id);
        QThreadPool::globalInstance()->start([self = QPointer<HostDecisions>(this), merging, cleanup, by,
                                              git = m_git, completion] {
            QJsonObject result;
            {
                CriticalOperation critical;
                result = OrchestrationService::performMerge(merging.branch.value_or(QString()),
                                                            merging.into.value_or(QString()),
                                                            merging.repoRoot.value_or(QString()), *git,
                                                            merging.shownCommit);
            }
            MainQueue::async([self, id = merging.id, result, cleanup, by, completion] {
                if (self) {
                    self->mergeReturned(id, result, cleanup, by, completion);
                    return;
                }
                if (completion)
                    completion(outcomeOf(result, cleanup));
            });
        });
        return std::nullopt;
    }

    const Pending decided = m_pending.take(id);
    m_order.removeOne(id);
    if (decided.kind == Kind::merge) {
        publish(QStringLiteral("decision.resolved"), {{QStringLiteral("id"), id},
                                                      {QStringLiteral("outcome"), QStringLiteral("declined")},
                                                      {QStringLiteral("by"), by}});
        if (const MergeCompletion completion = m_mergeCompletions.take(id))
            completion(ReviewOutcome::declined());
        return std::nullopt;
    }
    publish(QStringLiteral("decision.resolved"),
            {{QStringLiteral("id"), id},
             {QStringLiteral("outcome"), approve ? QStringLiteral("approved") : QStringLiteral("declined")},
             {QStringLiteral("by"), by}});
    if (const std::function<void(bool)> completion = m_confirmCompletions.take(id))
        completion(approve);
    return std::nullopt;
}

void HostDecisions::mergeReturned(const QString &id, const QJsonObject &result, bool cleanup, const QString &by,
                                  const MergeCompletion &completion)
{
    const ReviewOutcome outcome = outcomeOf(result, cleanup);
    m_pending.remove(id);
    m_order.removeOne(id);
    QJsonObject fields{{QStringLiteral("id"), id}, {QStringLiteral("by"), by}};
    if (outcome.kind == ReviewOutcome::Kind::merged) {
        fields.insert(QStringLiteral("outcome"), QStringLiteral("merged"));
    } else {
        fields.insert(QStringLiteral("outcome"), QStringLiteral("failed"));
        fields.insert(QStringLiteral("error"), outcome.output);
    }
    publish(QStringLiteral("decision.resolved"), fields);
    if (completion)
        completion(outcome);
}

std::optional<HostDecisions::ResolveError> HostDecisions::hold(const QString &id)
{
    const auto found = m_pending.find(id);
    if (found == m_pending.end())
        return ResolveError{ResolveError::Kind::unknown, id};
    stopCountdown(id);
    found->autoMergeAt.reset();
    publish(QStringLiteral("decision.pending"), {{QStringLiteral("decision"), info(*found)}});
    return std::nullopt;
}

void HostDecisions::declineAll(const QString &project)
{
    const QHash<QString, Pending> copy = m_pending;
    for (const Pending &pending : copy) {
        if (pending.project == project && !pending.inFlight)
            resolve(pending.id, false, false, QStringLiteral("project-closed"));
    }
}
