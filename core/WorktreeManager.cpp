#include "WorktreeManager.h"

#include "Diagnostics/Diag.h"
#include "GitRunner.h"
#include "GraphemeText.h"
#include "Platform/RegularFile.h"
#include "Platform/TestHost.h"
#include "Utf8.h"
#include "WorktreeRegistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <climits>
#include <cstdlib>

namespace {
const QString kGit = QStringLiteral("Git");

std::mutex g_appDirLock;
QString g_appDirForTesting;

QStringList inDir(const QString &directory, std::initializer_list<QString> rest)
{
    QStringList args{QStringLiteral("-C"), directory};
    args += QStringList(rest);
    return args;
}

QString applicationDir()
{
    {
        std::lock_guard lock(g_appDirLock);
        if (!g_appDirForTesting.isEmpty())
            return g_appDirForTesting;
    }
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
}

// git's error output as the owner should read it, or the fallback when it is not text.
QString errorText(const ProcessRunner::Result &r, const QString &fallback)
{
    return Utf8::decodeStrict(r.rawStdErr).value_or(fallback);
}

QString firstChars(const QString &text, qsizetype n)
{
    return GraphemeText::left(text, n);
}

// NUL-ended fields: a folder whose name holds a line feed is one path, not a path and a
// stray line.
ProcessRunner::Result listWorktreesNulEnded(const QString &directory, GitRunner::Limit limit,
                                            const GitRunner::Options &options = {})
{
    return GitRunner::listWorktrees([&](const QStringList &arguments) {
        return GitRunner::run(QStringList{QStringLiteral("-C"), directory} + arguments, limit, options);
    });
}

QString debugWorktreeListing(const QString &root, const ProcessRunner::Environment &env)
{
    GitRunner::Options options;
    options.workingDirectory = root;
    options.environment = env;
    options.streams = ProcessRunner::Streams::merged;
    const ProcessRunner::Result r = GitRunner::run(
        inDir(root, {QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")}),
        GitRunner::Limit::untimed, options);
    if (GitRunner::failedToStart(r))
        return QStringLiteral("(failed to run: ") + r.stdErr + QLatin1Char(')');
    return Utf8::decodeStrict(r.rawStdOut).value_or(QStringLiteral("(no output)"));
}
}

WorktreeManager &WorktreeManager::shared()
{
    static WorktreeManager *instance = [] {
        auto *manager = new WorktreeManager;
        // Under test the current and the executable's folders are the developer's
        // checkout: detecting it would make a worktrees folder there and prune its
        // repository. Tests call detectRepoRoot themselves.
        if (!TestHost::isActive())
            manager->detectRepoRoot(std::nullopt);
        return manager;
    }();
    return *instance;
}

void WorktreeManager::setApplicationDirForTesting(const QString &path)
{
    std::lock_guard lock(g_appDirLock);
    g_appDirForTesting = path;
}

std::optional<QString> WorktreeManager::repoRoot() const
{
    std::lock_guard lock(m_lock);
    return m_repoRoot;
}

QSet<QString> WorktreeManager::prunedRoots() const
{
    std::lock_guard lock(m_lock);
    return m_prunedRoots;
}

// ---- detection ---------------------------------------------------------------------

void WorktreeManager::detectRepoRoot(const std::optional<QString> &directory)
{
    // A project folder outside any repository is simply not a repository: falling back
    // to the current or the executable's folder would hand it an unrelated one.
    if (directory) {
        tryDetect(*directory);
        return;
    }
    if (tryDetect(QDir::currentPath()))
        return;
    QString dir = applicationDir();
    if (tryDetect(dir))
        return;
    for (int step = 0; step < 10; ++step) {
        const QString parent = QFileInfo(dir).path();
        if (parent == QLatin1String("/") || parent == dir)
            return;
        dir = parent;
        if (tryDetect(dir))
            return;
    }
}

bool WorktreeManager::tryDetect(const QString &directory)
{
    if (directory.isEmpty() || !QFileInfo::exists(directory))
        return false;
    const ProcessRunner::Result r = GitRunner::run(
        inDir(directory, {QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")}),
        GitRunner::Limit::untimed);
    if (r.exitCode != 0)
        return false;
    const std::optional<QString> top = Utf8::printedPath(r.rawStdOut);
    if (!top)
        return false;
    bool firstTime = false;
    {
        std::lock_guard lock(m_lock);
        m_repoRoot = *top;
        if (!m_prunedRoots.contains(*top)) {
            m_prunedRoots.insert(*top);
            firstTime = true;
        }
    }
    QDir().mkpath(worktreesFolder(*top));
    if (firstTime) {
        repairMovedWorktrees(*top);
        pruneWorktrees(*top);
    }
    return true;
}

void WorktreeManager::repairMovedWorktrees(const QString &root)
{
    // A project folder moved or renamed with its worktrees inside leaves the pointers
    // between the repository and each worktree naming the old place. Pruning then would
    // drop the worktrees' administrative folders (their index and HEAD with them) and leave
    // folders that are no longer checkouts. Only a pair that still agrees about the old
    // place is mended: a worktree whose pointer leads somewhere that exists belongs to
    // another copy of the repository, and git would hand that copy's worktree to this one.
    const QString commonDir = root + QStringLiteral("/.git");
    if (!QFileInfo(commonDir).isDir())
        return;
    auto pointerAt = [](const QString &file, const QByteArray &prefix) -> QString {
        // A worker writes its own ".git": only a small regular file is read.
        QByteArray text = RegularFile::readAll(file, RegularFile::Links::refuse, 4096).data.value_or(QByteArray()).trimmed();
        if (!text.startsWith(prefix))
            return {};
        const QString path = QFile::decodeName(text.mid(prefix.size()).trimmed());
        return QDir::isAbsolutePath(path) ? QDir::cleanPath(path) : QString();
    };
    const QDir worktrees(worktreesFolder(root));
    QStringList moved;
    QHash<QString, QString> movedFrom; // old path -> new path, for the base-branch records
    for (const QString &name : worktrees.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        const QString path = worktrees.filePath(name);
        const QString pointer = pointerAt(path + QStringLiteral("/.git"), "gitdir:");
        const QString id = QFileInfo(pointer).fileName();
        const QString adminTail = QStringLiteral("/.git/worktrees/") + id;
        if (pointer.isEmpty() || id.isEmpty() || !pointer.endsWith(adminTail) || QFileInfo::exists(pointer))
            continue;
        const QString oldRoot = pointer.chopped(adminTail.size());
        const QString admin = commonDir + QStringLiteral("/worktrees/") + id;
        const QString back = pointerAt(admin + QStringLiteral("/gitdir"), QByteArray());
        if (oldRoot.isEmpty() || oldRoot == root || !QFileInfo(admin).isDir()
            || back != worktreesFolder(oldRoot) + QLatin1Char('/') + name + QStringLiteral("/.git")
            || QFileInfo::exists(back))
            continue;
        moved << path;
        movedFrom.insert(back.chopped(5), path);
    }
    if (moved.isEmpty())
        return;
    const ProcessRunner::Result r = GitRunner::run(
        QStringList{QStringLiteral("-C"), root, QStringLiteral("worktree"), QStringLiteral("repair"), QStringLiteral("--")}
            + moved,
        GitRunner::Limit::untimed);
    // The base branch each worktree was made from is recorded under its path.
    if (r.exitCode == 0) {
        if (const std::optional<WorktreeRegistry::Paths> files = WorktreeRegistry::locate(root))
            WorktreeRegistry::move(files->registryFile, movedFrom);
    }
    Diag::Details details{{QStringLiteral("repo"), root}, {QStringLiteral("paths"), moved.join(QLatin1Char('\n'))}};
    if (r.exitCode != 0)
        details.insert(QStringLiteral("git_error"), firstChars(errorText(r, QString()).trimmed(), 400));
    Diag::log(r.exitCode == 0 ? DiagLevel::info : DiagLevel::error, QStringLiteral("worktree_repair"), kGit,
              r.exitCode == 0 ? QStringLiteral("worktrees of a moved project folder were reconnected")
                              : QStringLiteral("git worktree repair failed"),
              details);
}

void WorktreeManager::pruneWorktrees(const QString &root)
{
    GitRunner::run(inDir(root, {QStringLiteral("worktree"), QStringLiteral("prune")}),
                   GitRunner::Limit::untimed);
}

std::optional<QString> WorktreeManager::resolveRepoRoot(const QString &directory)
{
    const ProcessRunner::Result r = GitRunner::run(
        inDir(directory, {QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")}),
        GitRunner::Limit::status);
    if (r.exitCode != 0)
        return std::nullopt;
    const std::optional<QString> top = Utf8::printedPath(r.rawStdOut);
    if (!top)
        return top;
    // From inside a linked worktree git answers the worktree's own top; the caller wants
    // the repository that owns the worktrees, which git lists first. A bare one has no
    // working tree to answer. Nor has an entry without a ".git" of its own: git lists a
    // repository whose git folder lies elsewhere (a submodule's, one made with
    // --separate-git-dir) at that git folder, and worktrees were made inside it.
    const ProcessRunner::Result list = listWorktreesNulEnded(*top, GitRunner::Limit::status);
    const QList<Worktree> worktrees = list.exitCode == 0 ? parseWorktreeList(list.rawStdOut) : QList<Worktree>();
    if (worktrees.isEmpty() || worktrees.first().isBare
        || !QFileInfo::exists(worktrees.first().path + QStringLiteral("/.git")))
        return top;
    return worktrees.first().path;
}

std::optional<QString> WorktreeManager::refusedRepositoryText(const QString &directory)
{
    const ProcessRunner::Result r = GitRunner::run(
        inDir(directory, {QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")}),
        GitRunner::Limit::status);
    const QString error = errorText(r, QString()).trimmed();
    if (r.exitCode == 0 || !error.contains(QLatin1String("dubious ownership")))
        return std::nullopt;
    return error;
}

bool WorktreeManager::isGitRepo(const QString &directory) const
{
    return GitRunner::run(inDir(directory, {QStringLiteral("rev-parse"), QStringLiteral("--is-inside-work-tree")}),
                          GitRunner::Limit::untimed)
               .exitCode
        == 0;
}

std::optional<QString> WorktreeManager::detectDefaultBranch(const QString &directory) const
{
    const ProcessRunner::Result r = GitRunner::run(
        inDir(directory, {QStringLiteral("branch"), QStringLiteral("--show-current")}),
        GitRunner::Limit::untimed);
    if (GitRunner::failedToStart(r))
        return std::nullopt;
    return Utf8::trimmedLine(r.rawStdOut);
}

bool WorktreeManager::hasOriginRemote(const QString &directory) const
{
    return GitRunner::run(inDir(directory, {QStringLiteral("remote"), QStringLiteral("get-url"), QStringLiteral("origin")}),
                          GitRunner::Limit::status)
               .exitCode
        == 0;
}

QList<WorktreeManager::Worktree> WorktreeManager::runWorktreeList(const QString &directory) const
{
    const ProcessRunner::Result r = listWorktreesNulEnded(directory, GitRunner::Limit::untimed);
    if (GitRunner::failedToStart(r))
        return {};
    return parseWorktreeList(r.rawStdOut);
}

QList<WorktreeManager::Worktree> WorktreeManager::parseWorktreeList(const QByteArray &listing)
{
    // Each entry on its own: a worktree whose folder or branch is named in bytes that are
    // not UTF-8 hid every other (the sidebar's worktrees, the one a spawn would reuse, the
    // one a merge reviews). An entry whose path cannot be read is left out; the whole
    // listing when that is the first, the repository's own, which callers take as its root.
    QList<Worktree> result;
    Worktree current;
    bool readable = true;
    bool first = true;
    auto finish = [&]() -> bool {
        if (current.path.isEmpty() && readable)
            return true;
        if (!readable && first)
            return false;
        if (readable)
            result.append(current);
        first = false;
        return true;
    };
    auto text = [](const QByteArray &field, qsizetype from) {
        return QString::fromUtf8(field.mid(from)); // not the path: read with U+FFFD
    };
    for (const QByteArray &field : listing.split('\0')) {
        if (field.startsWith("worktree ")) {
            if (!finish())
                return {};
            const std::optional<QString> path = Utf8::decodeStrict(QByteArrayView(field).sliced(9));
            readable = path.has_value();
            current = Worktree{path.value_or(QString()), {}, {}, false};
        } else if (field.startsWith("HEAD ")) {
            current.head = text(field, 5);
        } else if (field.startsWith("branch ")) {
            QString branch = text(field, 7);
            if (branch.startsWith(QLatin1String("refs/heads/")))
                branch = branch.mid(11);
            current.branch = branch;
        } else if (field == "bare") {
            current.isBare = true;
        }
    }
    if (!finish())
        return {};
    return result;
}

// ---- creation and the registry -----------------------------------------------------

WorktreeManager::Creation WorktreeManager::createWorktree(const QString &name,
                                                          const std::optional<QString> &baseBranch,
                                                          const QString &repoRoot)
{
    auto failed = [](WorktreeError::Kind kind, const QString &text) {
        return Creation{QString(), WorktreeError{kind, text}};
    };
    const QString leaf = safeBranchName(name);
    const QString dir = worktreesFolder(repoRoot);
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + leaf;
    const QString branch = managedBranchPrefix() + leaf;
    auto refused = [&](const QString &text) {
        Diag::log(DiagLevel::error, QStringLiteral("worktree_create_failed"), kGit,
                  QStringLiteral("could not create a worktree"),
                  {{QStringLiteral("branch"), branch},
                   {QStringLiteral("repo"), repoRoot},
                   {QStringLiteral("git_error"), firstChars(text.trimmed(), 400)}});
        return failed(WorktreeError::Kind::creationFailed, text);
    };
    const QString timedOutText = QStringLiteral("git did not finish making the worktree within 60 seconds");

    const std::optional<WorktreeRegistry::Paths> files = WorktreeRegistry::locate(repoRoot);
    if (files)
        WorktreeRegistry::ensureExcluded(files->excludeFile);

    // A worktree whose folder was deleted by hand stays listed until git prunes it, which
    // happens once per run: reusing it started the session in a folder that is not there.
    // That entry alone is let go (the others are not this call's business), and its branch
    // is checked out afresh below, commits and all. A locked one git keeps on purpose (a
    // folder on a drive not mounted now), and so does this.
    auto listedOnBranch = [&]() -> std::optional<Worktree> {
        for (const Worktree &existing : runWorktreeList(repoRoot))
            if (existing.branch == branch)
                return existing;
        return std::nullopt;
    };
    std::optional<Worktree> existing = listedOnBranch();
    if (existing && !QFileInfo::exists(existing->path)) {
        const ProcessRunner::Result gone = GitRunner::run(
            inDir(repoRoot, {QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"),
                             QStringLiteral("--"), existing->path}),
            GitRunner::Limit::untimed);
        existing = listedOnBranch();
        if (existing && !QFileInfo::exists(existing->path))
            return refused(QStringLiteral("the branch ") + branch + QStringLiteral(" belongs to the worktree at ")
                           + existing->path + QStringLiteral(", whose folder is missing, and git keeps it: ")
                           + errorText(gone, QStringLiteral("Unknown error")).trimmed());
    }
    if (existing)
        return Creation{existing->path, std::nullopt};

    QString base = baseBranch.value_or(QString());
    if (!baseBranch)
        base = detectDefaultBranch(repoRoot).value_or(QStringLiteral("main"));
    if (const std::optional<QString> refusal = GitRunner::refuseOptionLike(QStringLiteral("base branch"), base))
        return failed(WorktreeError::Kind::creationFailed, *refusal);

    auto record = [&](bool keepExisting) {
        if (const std::optional<WorktreeRegistry::Paths> where = files ? files : WorktreeRegistry::locate(repoRoot))
            WorktreeRegistry::record(where->registryFile, path, base, keepExisting,
                                     QDateTime::currentDateTimeUtc());
    };

    // git makes the worktree before it runs the post-checkout hook, and then answers with the
    // hook's status: a repository set up for Git LFS on a machine without git-lfs, or a hook
    // of the owner's that fails, turned every worktree that was made into a failure, left in
    // place unrecorded. A worktree git lists at this path on this branch was made; the hook's
    // complaint is logged. git's "already exists" is said before it makes anything: a
    // worktree there then is a concurrent caller's, not this one's.
    auto madeDespite = [&](const ProcessRunner::Result &r) {
        const QString wanted = QFileInfo(path).canonicalFilePath();
        if (r.timedOut || GitRunner::failedToStart(r) || wanted.isEmpty()
            || errorText(r, QString()).contains(QLatin1String("already exists")))
            return false;
        for (const Worktree &w : runWorktreeList(repoRoot)) {
            if (w.branch == branch && QFileInfo(w.path).canonicalFilePath() == wanted) {
                Diag::log(DiagLevel::warning, QStringLiteral("worktree_hook_failed"), kGit,
                          QStringLiteral("git made the worktree but a hook failed"),
                          {{QStringLiteral("branch"), branch},
                           {QStringLiteral("repo"), repoRoot},
                           {QStringLiteral("git_error"), firstChars(errorText(r, QString()).trimmed(), 400)}});
                return true;
            }
        }
        return false;
    };

    // git makes the new branch before it checks the folder out, and keeps it when the
    // checkout fails (a folder already at the path, a filter such as Git LFS's that is not
    // installed): a failed creation left a branch behind, and the owner's next try read
    // "a branch named ... already exists" instead of the reason.
    auto tipOf = [&](const QString &revision) {
        const ProcessRunner::Result r = GitRunner::run(
            inDir(repoRoot, {QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"), revision}),
            GitRunner::Limit::status);
        return r.exitCode == 0 ? Utf8::trimmedLine(r.rawStdOut) : std::nullopt;
    };
    const bool branchExisted = tipOf(QStringLiteral("refs/heads/") + branch).has_value();
    auto dropBranchMadeInVain = [&] {
        if (branchExisted || listedOnBranch())
            return;
        const std::optional<QString> tip = tipOf(QStringLiteral("refs/heads/") + branch);
        // Only the branch as git made it, on the base and with nothing of anyone's on it.
        if (tip && tip == tipOf(base + QStringLiteral("^{commit}")))
            GitRunner::run(inDir(repoRoot, {QStringLiteral("branch"), QStringLiteral("-D"), QStringLiteral("--"), branch}),
                           GitRunner::Limit::untimed);
    };

    GitRunner::Options inRoot;
    inRoot.workingDirectory = repoRoot;
    const ProcessRunner::Result first = GitRunner::run(
        {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), branch,
         QStringLiteral("--"), path, base},
        GitRunner::Limit::worktree, inRoot);
    if (first.timedOut)
        return failed(WorktreeError::Kind::creationFailed, timedOutText);
    if (GitRunner::failedToStart(first))
        return failed(WorktreeError::Kind::launchFailed, first.stdErr);
    if (first.exitCode == 0 || madeDespite(first)) {
        record(false);
        return Creation{path, std::nullopt, true, true};
    }
    const QString error = errorText(first, QStringLiteral("Unknown error"));
    if (error.contains(QLatin1String("already exists"))) {
        // The branch outlived an earlier worktree: check it out again. Its base is the
        // one recorded when it was made, or else the base of this request — never the
        // branch itself, against which the work would look empty.
        const ProcessRunner::Result second = GitRunner::run(
            inDir(repoRoot, {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("--"), path, branch}),
            GitRunner::Limit::worktree);
        if (second.timedOut)
            return failed(WorktreeError::Kind::creationFailed, timedOutText);
        if (GitRunner::failedToStart(second))
            return failed(WorktreeError::Kind::launchFailed, second.stdErr);
        if (second.exitCode == 0 || madeDespite(second)) {
            record(true);
            return Creation{path, std::nullopt, true, false};
        }
    }
    dropBranchMadeInVain();
    return refused(error);
}

QString WorktreeManager::worktreesFolder(const QString &root)
{
    return root + QStringLiteral("/.quorvane/worktrees");
}

QString WorktreeManager::managedBranchPrefix()
{
    return QStringLiteral("quorvane/");
}

std::optional<QString> WorktreeManager::recordedBaseBranch(const QString &root, const QString &path) const
{
    const QHash<QString, QString> bases = recordedBaseBranches(root, {path});
    const auto base = bases.constFind(path);
    return base == bases.cend() ? std::nullopt : std::optional<QString>(*base);
}

QHash<QString, QString> WorktreeManager::recordedBaseBranches(const QString &root, const QStringList &paths) const
{
    QHash<QString, QString> bases;
    const std::optional<WorktreeRegistry::Paths> files = WorktreeRegistry::locate(root);
    const std::optional<QJsonObject> registry = files ? WorktreeRegistry::read(files->registryFile) : std::nullopt;
    if (!registry)
        return bases;
    for (const QString &path : paths) {
        if (const std::optional<QString> base = WorktreeRegistry::baseBranch(*registry, path))
            bases.insert(path, *base);
    }
    return bases;
}

// ---- removal, branches and checkout ------------------------------------------------

std::optional<WorktreeError> WorktreeManager::removeWorktree(const QString &repoRoot, const QString &path)
{
    // Removal must act on the repository we name, whatever GIT_DIR or GIT_WORK_TREE the
    // application was started with.
    const ProcessRunner::Environment env = GitRunner::environmentWithoutGitVariables();
    Diag::log(DiagLevel::info, QStringLiteral("worktree_remove"), kGit, QStringLiteral("removing a worktree"),
              {{QStringLiteral("repo"), repoRoot}, {QStringLiteral("path"), path}});
    // "--force" deletes the folder with all it holds. A worktree made inside this one, by a
    // window that opened this worktree as a project of its own, is another worker's work:
    // its uncommitted files would go with it, and git would not say a word.
    if (const QString resolved = QFileInfo(path).canonicalFilePath(); !resolved.isEmpty()) {
        // A worktree opened as a project lists itself among the repository's worktrees;
        // removing it would delete the folder its own window works in.
        const QString project = QFileInfo(repoRoot).canonicalFilePath();
        if (resolved == project || project.startsWith(resolved + QLatin1Char('/')))
            return WorktreeError{WorktreeError::Kind::removeFailed,
                                 QStringLiteral("The worktree ") + path
                                     + QStringLiteral(" was not removed: it is the folder of the project open here. ")
                                     + QStringLiteral("Remove it from the project it belongs to.")};
        // Compared as bytes: the listing leaves out an entry whose folder is not UTF-8, and
        // that one would be deleted unseen. A listing that cannot be had refuses as well.
        const ProcessRunner::Result listed =
            listWorktreesNulEnded(repoRoot, GitRunner::Limit::untimed, GitRunner::Options{.environment = env});
        if (GitRunner::failedToStart(listed) || listed.exitCode != 0)
            return WorktreeError{WorktreeError::Kind::removeFailed,
                                 QStringLiteral("The worktree ") + path
                                     + QStringLiteral(" was not removed: the repository's worktrees could not be listed to "
                                                      "see whether another lies inside it. ")
                                     + errorText(listed, QStringLiteral("Unknown error"))};
        const QByteArray outer = QFile::encodeName(resolved) + '/';
        for (const QByteArray &field : listed.rawStdOut.split('\0')) {
            if (!field.startsWith("worktree "))
                continue;
            const QByteArray listedPath = field.mid(9);
            char real[PATH_MAX];
            const QByteArray innerBytes = ::realpath(listedPath.constData(), real) ? QByteArray(real) : listedPath;
            if (!innerBytes.startsWith(outer))
                continue;
            const QString inner = QFile::decodeName(innerBytes);
            Diag::log(DiagLevel::warning, QStringLiteral("worktree_remove_refused"), kGit,
                      QStringLiteral("a worktree holds another worktree; not removed"),
                      {{QStringLiteral("repo"), repoRoot}, {QStringLiteral("path"), path}, {QStringLiteral("inner"), inner}});
            return WorktreeError{WorktreeError::Kind::removeFailed,
                                 QStringLiteral("The worktree ") + path + QStringLiteral(" was not removed: the worktree ")
                                     + inner + QStringLiteral(" lies inside it, and its files would be deleted with it. ")
                                     + QStringLiteral("Remove that worktree first.")};
        }
    }
    GitRunner::Options options;
    options.workingDirectory = repoRoot;
    options.environment = env;
    // The full path: git matches a bare last component as a suffix, which can pick (and
    // force-remove) another worktree whose folder has the same name.
    const ProcessRunner::Result r = GitRunner::run(
        inDir(repoRoot, {QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"),
                         QStringLiteral("--"), path}),
        GitRunner::Limit::untimed, options);
    if (GitRunner::failedToStart(r))
        return WorktreeError{WorktreeError::Kind::launchFailed, r.stdErr};
    if (r.exitCode == 0)
        return std::nullopt;
    const QString error = errorText(r, QStringLiteral("Unknown error"));
    const QString listing = debugWorktreeListing(repoRoot, env);
    Diag::log(DiagLevel::error, QStringLiteral("worktree_remove_failed"), kGit,
              QStringLiteral("git worktree remove failed"),
              {{QStringLiteral("repo"), repoRoot},
               {QStringLiteral("path"), path},
               {QStringLiteral("listing"), firstChars(listing, 400)},
               {QStringLiteral("git_error"), firstChars(error.trimmed(), 400)}});
    return WorktreeError{WorktreeError::Kind::removeFailed,
                         error + QStringLiteral("\n\nQuorvane repoRoot: ") + repoRoot
                             + QStringLiteral("\nTarget name: ") + path
                             + QStringLiteral("\n\nGit's view of worktrees:\n") + listing};
}

std::optional<QString> WorktreeManager::deleteBranch(const QString &branch, const QString &root)
{
    if (const std::optional<QString> refusal = GitRunner::refuseOptionLike(QStringLiteral("branch"), branch))
        return refusal;
    const ProcessRunner::Result r = GitRunner::run(
        inDir(root, {QStringLiteral("branch"), QStringLiteral("-D"), QStringLiteral("--"), branch}),
        GitRunner::Limit::untimed);
    if (GitRunner::failedToStart(r))
        return r.stdErr;
    if (r.exitCode == 0)
        return std::nullopt;
    QString error = errorText(r, QString());
    if (error.isEmpty())
        error = QStringLiteral("git branch -D failed");
    Diag::log(DiagLevel::error, QStringLiteral("git_branch_delete_failed"), kGit, QStringLiteral("git branch -D failed"),
              {{QStringLiteral("branch"), branch},
               {QStringLiteral("repo"), root},
               {QStringLiteral("git_error"), firstChars(error.trimmed(), 400)}});
    return error;
}

QStringList WorktreeManager::branches(const QString &directory) const
{
    const ProcessRunner::Result r = GitRunner::run(
        // The name under refs/heads as it is: git's short form says "heads/v1" for a branch
        // that shares its name with a tag, and checking that out detaches HEAD.
        inDir(directory, {QStringLiteral("for-each-ref"), QStringLiteral("--format=%(refname:lstrip=2)"),
                          QStringLiteral("refs/heads")}),
        GitRunner::Limit::untimed);
    if (GitRunner::failedToStart(r))
        return {};
    // Each name on its own: git accepts a branch name that is not UTF-8, which cannot be
    // named back to git as text; one such branch hid every other, and with them the
    // branch menu, a spawn's base and every merge.
    QStringList names;
    for (const QByteArray &line : r.rawStdOut.split('\n')) {
        if (const std::optional<QString> name = line.isEmpty() ? std::nullopt : Utf8::decodeStrict(line))
            names.append(*name);
    }
    return names;
}

std::optional<QString> WorktreeManager::checkout(const QString &branch, const QString &directory)
{
    if (const std::optional<QString> refusal = GitRunner::refuseOptionLike(QStringLiteral("branch"), branch))
        return refusal;
    auto logFailure = [&](const QString &message, const QString &error) {
        Diag::log(DiagLevel::error, QStringLiteral("git_checkout_failed"), kGit, message,
                  {{QStringLiteral("branch"), branch},
                   {QStringLiteral("dir"), directory},
                   {QStringLiteral("git_error"), firstChars(error, 400)}});
    };
    // "--" ends the revisions: a branch that no longer exists is an error, never a file
    // of that name restored over the owner's changes.
    const ProcessRunner::Result r = GitRunner::run(
        inDir(directory, {QStringLiteral("checkout"), branch, QStringLiteral("--")}), GitRunner::Limit::untimed);
    if (GitRunner::failedToStart(r)) {
        const QString reason = r.stdErr.trimmed();
        logFailure(QStringLiteral("git checkout could not run"), reason);
        return reason;
    }
    if (r.exitCode == 0)
        return std::nullopt;
    QString error = errorText(r, QString()).trimmed();
    if (error.isEmpty())
        error = QStringLiteral("git checkout failed");
    // git switches before it runs post-checkout and then exits with the hook's status (a
    // repository set up for Git LFS without git-lfs, an owner's hook): the switch happened.
    if (!r.timedOut && detectDefaultBranch(directory) == branch) {
        Diag::log(DiagLevel::warning, QStringLiteral("git_checkout_hook_failed"), kGit,
                  QStringLiteral("git switched branches but a hook failed"),
                  {{QStringLiteral("branch"), branch},
                   {QStringLiteral("dir"), directory},
                   {QStringLiteral("git_error"), firstChars(error, 400)}});
        return std::nullopt;
    }
    logFailure(QStringLiteral("git checkout failed"), error);
    return error;
}
