// What a worktree changed: WorktreeManager's change sizes, review diff, recap inputs and
// merged check. Every diff runs with --no-ext-diff --no-textconv, so no program named in
// the repository's own config runs or alters what the owner reviews, and every revision
// the caller gives follows --end-of-options. Diffs and logs run with --no-color (and the
// log with --no-decorate and --no-show-signature): an owner's "color.ui = always",
// "log.decorate" or "log.showSignature" put escape codes, ref names and a signature's
// lines into the text we parse and show.

#include "GitRunner.h"
#include "WorktreeManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {
const QString kNoDrivers[] = {QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv")};

QStringList diffArgs(const QString &directory, const QStringList &options, const QStringList &revisions)
{
    QStringList args{QStringLiteral("-C"), directory, QStringLiteral("diff")};
    args += options;
    args << QStringLiteral("--no-color") << kNoDrivers[0] << kNoDrivers[1] << QStringLiteral("--end-of-options");
    args += revisions;
    args << QStringLiteral("--");
    return args;
}

qint64 statNumber(QStringView piece)
{
    while (!piece.isEmpty() && (piece.front() == u' ' || piece.front() == u'\t'))
        piece = piece.mid(1);
    qsizetype n = 0;
    while (n < piece.size() && piece.at(n).isNumber())
        ++n;
    bool ok = false;
    const qint64 value = piece.left(n).toLongLong(&ok);
    return ok ? value : 0;
}

// The .gitattributes files of `revision`'s tree, written under `folder` where they stand.
void writeAttributeFiles(const QString &worktreePath, const QString &revision, const QString &folder)
{
    const ProcessRunner::Result listing = GitRunner::run(
        {QStringLiteral("-C"), worktreePath, QStringLiteral("ls-tree"), QStringLiteral("-r"), QStringLiteral("-z"),
         QStringLiteral("--full-tree"), QStringLiteral("--end-of-options"), revision + QStringLiteral("^{tree}")},
        GitRunner::Limit::diff);
    if (listing.exitCode != 0 || listing.timedOut)
        return;
    for (const QByteArray &entry : listing.rawStdOut.split('\0')) {
        // "<mode> blob <object>\t<path>"; git itself reads no attributes through a link.
        const qsizetype tab = entry.indexOf('\t');
        const QByteArray path = entry.mid(tab + 1);
        if (tab < 0 || !(entry.startsWith("100644 blob ") || entry.startsWith("100755 blob "))
            || !(path == ".gitattributes" || path.endsWith("/.gitattributes")))
            continue;
        const QString relative = QString::fromUtf8(path);
        if (relative.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            continue;
        const ProcessRunner::Result blob = GitRunner::run(
            {QStringLiteral("-C"), worktreePath, QStringLiteral("cat-file"), QStringLiteral("blob"),
             QString::fromLatin1(entry.mid(12, tab - 12))},
            GitRunner::Limit::diff);
        const QString target = folder + QLatin1Char('/') + relative;
        if (blob.exitCode != 0 || blob.timedOut || !QDir().mkpath(QFileInfo(target).path()))
            continue;
        QFile file(target);
        if (file.open(QIODevice::WriteOnly))
            file.write(blob.rawStdOut);
    }
}

// The branch's diffs take their attributes from the base, never from the worker's
// commits: a worker's ".gitattributes" of "* -diff" showed every change it made as
// "Binary files … differ" (and counted none of its lines), and the owner merged code they
// had not been shown. git runs in a folder holding only the base's attribute files, with
// no index.
struct AsOfBase
{
    QTemporaryDir folder;
    GitRunner::Options options;
    std::optional<QString> error;

    AsOfBase(const QString &worktreePath, const QString &base)
    {
        const QString tree = folder.filePath(QStringLiteral("tree"));
        if (!folder.isValid() || !QDir().mkdir(tree)) {
            error = QStringLiteral("no temporary folder for the review: ") + folder.errorString();
            return;
        }
        // A base git cannot read gives no files; the diffs then say why.
        writeAttributeFiles(worktreePath, base, tree);
        options.indexFile = folder.filePath(QStringLiteral("no-index"));
        options.workTree = tree;
    }
};

// Folds one command's result into the outcome of a multi-command text.
struct Collected
{
    WorktreeManager::Outcome outcome = WorktreeManager::Outcome::complete;
    QString error;

    QString take(const ProcessRunner::Result &r)
    {
        if (r.timedOut) {
            if (outcome == WorktreeManager::Outcome::complete)
                outcome = WorktreeManager::Outcome::cut;
        } else if (r.exitCode != 0) {
            outcome = WorktreeManager::Outcome::failed;
            if (error.isEmpty())
                error = r.stdErr.trimmed().isEmpty() ? QStringLiteral("git exited with status %1").arg(r.exitCode)
                                                     : r.stdErr.trimmed();
        }
        // Lenient: a diff of a file in another encoding still shows, with U+FFFD.
        return r.stdOut;
    }
    void refuse(const QString &text)
    {
        outcome = WorktreeManager::Outcome::failed;
        error = text;
    }
};
}

WorktreeManager::DiffStat WorktreeManager::parseShortstat(const QString &summary)
{
    DiffStat stat;
    for (const QString &piece : summary.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (piece.contains(QLatin1String("file")))
            stat.filesChanged = statNumber(piece);
        else if (piece.contains(QLatin1String("insertion")))
            stat.insertions = statNumber(piece);
        else if (piece.contains(QLatin1String("deletion")))
            stat.deletions = statNumber(piece);
    }
    return stat;
}

std::optional<WorktreeManager::DiffStat> WorktreeManager::diffStat(const QString &directory) const
{
    const ProcessRunner::Result r = GitRunner::run(
        diffArgs(directory, {QStringLiteral("--shortstat")}, {QStringLiteral("HEAD")}), GitRunner::Limit::status);
    if (r.exitCode != 0 || r.timedOut)
        return std::nullopt;
    return parseShortstat(r.stdOut);
}

std::optional<WorktreeManager::BranchStat> WorktreeManager::branchStat(const QString &directory,
                                                                       const std::optional<QString> &base) const
{
    const std::optional<DiffStat> uncommitted = diffStat(directory);
    if (!uncommitted)
        return std::nullopt;
    BranchStat stat{*uncommitted, *uncommitted};
    if (!base || base->isEmpty() || GitRunner::refuseOptionLike(QStringLiteral("base"), *base))
        return stat;
    const ProcessRunner::Result r = GitRunner::run(
        diffArgs(directory, {QStringLiteral("--shortstat"), QStringLiteral("--merge-base")}, {*base}),
        GitRunner::Limit::status);
    if (r.exitCode == 0 && !r.timedOut)
        stat.total = parseShortstat(r.stdOut);
    return stat;
}

std::optional<WorktreeManager::SidebarSegments> WorktreeManager::sidebarSegments(const BranchStat &stat)
{
    if (stat.total.isZero() && stat.uncommitted.isZero())
        return std::nullopt;
    const QString minus = QStringLiteral(" \u2212");
    const QString uncommitted = QStringLiteral("~+") + QString::number(stat.uncommitted.insertions) + minus
        + QString::number(stat.uncommitted.deletions);
    if (stat.total.isZero()
        || (stat.total.insertions == stat.uncommitted.insertions && stat.total.deletions == stat.uncommitted.deletions))
        return SidebarSegments{uncommitted, std::nullopt};
    const QString total = QStringLiteral("+") + QString::number(stat.total.insertions) + minus
        + QString::number(stat.total.deletions);
    return SidebarSegments{total, stat.uncommitted.isZero() ? std::nullopt : std::optional<QString>(uncommitted)};
}

WorktreeManager::ReviewDiff WorktreeManager::reviewDiff(const QString &worktreePath, const QString &base) const
{
    ReviewDiff review;
    Collected collected;
    if (const std::optional<QString> refusal = GitRunner::refuseOptionLike(QStringLiteral("base"), base)) {
        collected.refuse(*refusal);
        return ReviewDiff{QString(), collected.outcome, collected.error};
    }
    // The commit is read once and named in both diffs: what the owner sees is exactly what
    // a merge of that commit brings, however the branch moves meanwhile.
    const ProcessRunner::Result head = GitRunner::run(
        {QStringLiteral("-C"), worktreePath, QStringLiteral("rev-parse"), QStringLiteral("--verify"),
         QStringLiteral("--end-of-options"), QStringLiteral("HEAD^{commit}")},
        GitRunner::Limit::status);
    collected.take(head);
    const QString commit = head.exitCode == 0 ? head.stdOut.trimmed() : QString();
    if (commit.isEmpty()) {
        if (collected.outcome == Outcome::complete)
            collected.refuse(QStringLiteral("git named no commit at HEAD"));
        return ReviewDiff{QString(), collected.outcome, collected.error, QString()};
    }
    const AsOfBase asOfBase(worktreePath, base);
    if (asOfBase.error) {
        collected.refuse(*asOfBase.error);
        return ReviewDiff{QString(), collected.outcome, collected.error, QString()};
    }
    const QString committed = collected.take(GitRunner::run(
        diffArgs(worktreePath, {}, {base + QStringLiteral("...") + commit}), GitRunner::Limit::diff, asOfBase.options));
    const QString uncommitted = collected.take(
        GitRunner::run(diffArgs(worktreePath, {}, {commit}), GitRunner::Limit::diff));
    review.commit = commit;
    review.text = committed;
    if (!uncommitted.trimmed().isEmpty())
        review.text += QStringLiteral("\n\n# \u2500\u2500 uncommitted working-tree changes \u2500\u2500\n\n") + uncommitted;
    review.outcome = collected.outcome;
    review.error = collected.error;
    return review;
}

WorktreeManager::RecapInputs WorktreeManager::recapInputs(const QString &worktreePath, const QString &base,
                                                          const QString &head) const
{
    const QString tip = head.isEmpty() ? QStringLiteral("HEAD") : head;
    RecapInputs inputs;
    Collected collected;
    if (const std::optional<QString> refusal = GitRunner::refuseOptionLike(QStringLiteral("base"), base)) {
        collected.refuse(*refusal);
    } else if (const AsOfBase asOfBase(worktreePath, base); asOfBase.error) {
        collected.refuse(*asOfBase.error);
    } else {
        // Counted as the review diff shows them.
        const QString range = base + QStringLiteral("...") + tip;
        inputs.nameStatus = collected.take(GitRunner::run(diffArgs(worktreePath, {QStringLiteral("--name-status")}, {range}),
                                                          GitRunner::Limit::diff, asOfBase.options));
        inputs.numstat = collected.take(GitRunner::run(diffArgs(worktreePath, {QStringLiteral("--numstat")}, {range}),
                                                       GitRunner::Limit::diff, asOfBase.options));
        inputs.log = collected.take(GitRunner::run(
            {QStringLiteral("-C"), worktreePath, QStringLiteral("log"), QStringLiteral("--oneline"),
             QStringLiteral("--no-color"), QStringLiteral("--no-decorate"), QStringLiteral("--no-show-signature"),
             QStringLiteral("--end-of-options"), base + QStringLiteral("..") + tip, QStringLiteral("--")},
            GitRunner::Limit::diff));
    }
    inputs.outcome = collected.outcome;
    inputs.error = collected.error;
    return inputs;
}

bool WorktreeManager::isMerged(const QString &branch, const QString &repoRoot)
{
    if (GitRunner::refuseOptionLike(QStringLiteral("branch"), branch))
        return false;
    // An ancestry test on the one ref: "branch --merged --list" took the name as a
    // pattern, so "*" or "?" in it matched other, merged branches.
    const ProcessRunner::Result r = GitRunner::run(
        {QStringLiteral("-C"), repoRoot, QStringLiteral("merge-base"), QStringLiteral("--is-ancestor"),
         QStringLiteral("--end-of-options"), QStringLiteral("refs/heads/") + branch, QStringLiteral("HEAD")},
        GitRunner::Limit::status);
    return r.exitCode == 0 && !r.timedOut;
}

std::optional<qint64> WorktreeManager::commitsNotIn(const QString &branch, const QString &base, const QString &repoRoot)
{
    if (GitRunner::refuseOptionLike(QStringLiteral("branch"), branch)
        || GitRunner::refuseOptionLike(QStringLiteral("base"), base))
        return std::nullopt;
    const ProcessRunner::Result r = GitRunner::run(
        {QStringLiteral("-C"), repoRoot, QStringLiteral("rev-list"), QStringLiteral("--count"),
         QStringLiteral("--end-of-options"), QStringLiteral("refs/heads/") + branch, QStringLiteral("^") + base},
        GitRunner::Limit::status);
    if (r.exitCode != 0 || r.timedOut)
        return std::nullopt;
    bool ok = false;
    const qint64 count = r.stdOut.trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(count) : std::nullopt;
}
