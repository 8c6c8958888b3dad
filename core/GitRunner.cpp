#include "GitRunner.h"

#include "Platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {
std::mutex g_executableLock;
QString g_executable;

ProcessRunner::Environment withoutGitVariables(ProcessRunner::Environment env)
{
    for (auto it = env.begin(); it != env.end();)
        it = it.key().startsWith(QLatin1String("GIT_")) ? env.erase(it) : std::next(it);
    return env;
}

// The small files git keeps its pointers in; anything larger is not one of them.
QByteArray readPointerFile(const QString &path)
{
    // The worker writes these: a FIFO in a pointer's place would hold the calling thread in
    // open() until some writer came. Only a regular file is a pointer.
    return RegularFile::readAll(path, RegularFile::Links::follow, 4096).data.value_or(QByteArray());
}

// A pointer file's path, resolved against the folder it is relative to.
QString resolvedPointer(const QByteArray &content, const QString &relativeTo, const QByteArray &prefix = {})
{
    QByteArray text = content.trimmed();
    if (!prefix.isEmpty()) {
        if (!text.startsWith(prefix))
            return {};
        text = text.mid(prefix.size()).trimmed();
    }
    if (text.isEmpty())
        return {};
    const QString path = QFile::decodeName(text);
    const QString absolute = QDir::isAbsolutePath(path) ? path : relativeTo + QLatin1Char('/') + path;
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(absolute) : canonical;
}

bool isUnder(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// What the repository's own `git worktree list` says, run against its shared folder (which
// no worker writes): whether it lists workTree.
bool listedByRepository(const QString &commonDir, const QString &workTree)
{
    ProcessRunner::Environment env = GitRunner::environmentWithoutGitVariables();
    env.insert(QStringLiteral("GIT_DIR"), commonDir);
    env.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
    const ProcessRunner::Result r = GitRunner::listWorktrees([&env](const QStringList &arguments) {
        return ProcessRunner::runAndWait(GitRunner::executable(),
                                         QStringList{QStringLiteral("-c"), QStringLiteral("core.fsmonitor=false")}
                                             + arguments,
                                         std::nullopt, env, 5.0, ProcessRunner::Streams::separate);
    });
    if (r.exitCode != 0 || r.timedOut)
        return false;
    // NUL-ended: a path with a line feed in it is read whole.
    for (const QByteArray &line : r.rawStdOut.split('\0')) {
        if (line.startsWith("worktree ")
            && QFileInfo(QFile::decodeName(line.mid(9))).canonicalFilePath() == workTree)
            return true;
    }
    return false;
}

// A worktree once confirmed by the repository stays confirmed while neither pointer file
// changes, so that status on every file change does not list the worktrees each time.
struct Confirmed
{
    QByteArray dotGit;
    QByteArray adminGitdir;
    QString admin;
};
std::mutex g_confirmedLock;
QHash<QString, Confirmed> g_confirmed;
}

std::optional<QString> GitRunner::adminFolderOf(const QString &commonDir, const QString &workTree)
{
    const QString expected = workTree + QStringLiteral("/.git");
    const QDir worktrees(commonDir + QStringLiteral("/worktrees"));
    for (const QString &name : worktrees.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString admin = worktrees.filePath(name);
        if (resolvedPointer(readPointerFile(admin + QStringLiteral("/gitdir")), admin) == expected)
            return QFileInfo(admin).canonicalFilePath();
    }
    return std::nullopt;
}

GitRunner::TreeLookup GitRunner::locateTree(const QString &folder)
{
    QString top = QFileInfo(folder).canonicalFilePath();
    while (!top.isEmpty() && !QFileInfo::exists(top + QStringLiteral("/.git"))) {
        if (top == QLatin1String("/"))
            return {};
        top = QFileInfo(top).path();
    }
    if (top.isEmpty())
        return {};
    const QString dotGit = top + QStringLiteral("/.git");
    if (QFileInfo(dotGit).isDir())
        return {Tree{top, dotGit, dotGit, false}, std::nullopt};

    // A linked worktree (or a submodule): its own ".git" file is the worker's to write,
    // so the repository is the nearest one above it, which it cannot write.
    const QByteArray pointer = readPointerFile(dotGit);
    const QString named = resolvedPointer(pointer, top, "gitdir:");
    QString repo = QFileInfo(top).path();
    while (!QFileInfo(repo + QStringLiteral("/.git")).isDir()) {
        if (repo == QLatin1String("/") || repo.isEmpty())
            return {Tree{top, named, named, false}, std::nullopt}; // not nested: not a worker's
        repo = QFileInfo(repo).path();
    }
    const QString commonDir = QFileInfo(repo + QStringLiteral("/.git")).canonicalFilePath();
    if (isUnder(named, commonDir + QStringLiteral("/modules")))
        return {Tree{top, named, named, false}, std::nullopt};

    std::optional<QString> admin;
    {
        const std::lock_guard lock(g_confirmedLock);
        const auto known = g_confirmed.constFind(top);
        if (known != g_confirmed.cend() && known->dotGit == pointer
            && known->adminGitdir == readPointerFile(known->admin + QStringLiteral("/gitdir")))
            admin = known->admin;
    }
    if (!admin) {
        admin = adminFolderOf(commonDir, top);
        if (!admin || !listedByRepository(commonDir, top))
            return {std::nullopt, QStringLiteral("refusing to run git in '%1': it is not a worktree of the "
                                                 "repository at '%2'")
                                      .arg(top, repo)};
        const std::lock_guard lock(g_confirmedLock);
        g_confirmed.insert(top, {pointer, readPointerFile(*admin + QStringLiteral("/gitdir")), *admin});
    }
    if (named != *admin)
        return {std::nullopt,
                QStringLiteral("refusing to run git in '%1': its .git file no longer names its own administrative "
                               "folder '%2'")
                    .arg(top, *admin)};
    return {Tree{top, *admin, commonDir, true}, std::nullopt};
}

ProcessRunner::Result GitRunner::listWorktrees(
    const std::function<ProcessRunner::Result(const QStringList &)> &runGit)
{
    // A git found without -z is asked without it from then on: the sidebar lists at every
    // refresh, and each refused call is a process of its own.
    static std::mutex lock;
    static QSet<QString> withoutNulEnded;
    const QString git = executable();
    const QStringList arguments{QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")};
    ProcessRunner::Result r;
    bool knownWithout;
    {
        std::lock_guard guard(lock);
        knownWithout = withoutNulEnded.contains(git);
    }
    if (!knownWithout) {
        r = runGit(arguments + QStringList{QStringLiteral("-z")});
        // 129 is git's answer to an option it does not know; this command has no other.
        if (r.exitCode != 129 || r.timedOut)
            return r;
        std::lock_guard guard(lock);
        withoutNulEnded.insert(git);
    }
    r = runGit(arguments);
    if (r.exitCode == 0)
        r.rawStdOut.replace('\n', '\0');
    return r;
}

QString GitRunner::executable()
{
    std::lock_guard lock(g_executableLock);
    return g_executable.isEmpty() ? QStringLiteral("/usr/bin/git") : g_executable;
}

void GitRunner::setExecutableForTesting(const QString &path)
{
    std::lock_guard lock(g_executableLock);
    g_executable = path;
}

namespace {
// Seconds a call of each timed limit may take, in the order of GitRunner::Limit after
// untimed: status, diff, worktree.
constexpr double kLimitSeconds[] = {5.0, 10.0, 60.0};
std::atomic<double> g_limitSeconds[] = {kLimitSeconds[0], kLimitSeconds[1], kLimitSeconds[2]};
}

void GitRunner::setLimitForTesting(Limit limit, double seconds)
{
    if (limit == Limit::untimed)
        return;
    const int slot = int(limit) - 1;
    g_limitSeconds[slot] = seconds > 0 ? seconds : kLimitSeconds[slot];
}

// The folder git will work in is named by "-C" among the options before the command,
// wherever it stands there: a call that starts with another option is checked as well.
static std::optional<QString> folderGitWorksIn(const QStringList &arguments)
{
    for (qsizetype i = 0; i < arguments.size() && arguments.at(i).startsWith(QLatin1Char('-')); ++i) {
        const QString &option = arguments.at(i);
        if (option == QLatin1String("-C") && i + 1 < arguments.size())
            return arguments.at(i + 1);
        // Options whose value is the next word.
        if (option == QLatin1String("-c") || option == QLatin1String("--git-dir") || option == QLatin1String("--work-tree")
            || option == QLatin1String("--namespace"))
            ++i;
    }
    return std::nullopt;
}

// Where the command's name stands, after the options before it; size() when there is none.
static qsizetype commandIndex(const QStringList &arguments)
{
    qsizetype i = 0;
    for (; i < arguments.size() && arguments.at(i).startsWith(QLatin1Char('-')); ++i) {
        const QString &option = arguments.at(i);
        if (option == QLatin1String("-C") || option == QLatin1String("-c") || option == QLatin1String("--git-dir")
            || option == QLatin1String("--work-tree") || option == QLatin1String("--namespace"))
            ++i;
    }
    return std::min(i, arguments.size());
}

ProcessRunner::Result GitRunner::run(const QStringList &arguments, Limit limit, const Options &options)
{
    // Command-line config outranks the repository's, so a core.fsmonitor hook set in a
    // cloned repository never runs when we only look at it.
    QStringList args{QStringLiteral("-c"), QStringLiteral("core.fsmonitor=false")};
    std::optional<ProcessRunner::Environment> environment = options.environment;
    bool linked = false;
    std::optional<QString> folder = folderGitWorksIn(arguments);
    if (!folder)
        folder = options.workingDirectory;
    TreeLookup where;
    if (folder && !folder->isEmpty()) {
        where = locateTree(*folder);
        if (where.refusal) {
            ProcessRunner::Result refused;
            refused.exitCode = 128;
            refused.stdErr = *where.refusal;
            refused.rawStdErr = where.refusal->toUtf8();
            return refused;
        }
        if (where.tree && where.tree->linked) {
            // The folders git would otherwise take from files the worker writes, named
            // here; no system config, no hooks, no attributes beyond the tree's own.
            ProcessRunner::Environment env = withoutGitVariables(environment.value_or(ProcessRunner::currentEnvironment()));
            env.insert(QStringLiteral("GIT_DIR"), where.tree->gitDir);
            env.insert(QStringLiteral("GIT_COMMON_DIR"), where.tree->commonDir);
            env.insert(QStringLiteral("GIT_WORK_TREE"), where.tree->workTree);
            env.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
            env.insert(QStringLiteral("GIT_ATTR_NOSYSTEM"), QStringLiteral("1"));
            environment = env;
            args << QStringLiteral("-c") << QStringLiteral("core.hooksPath=/dev/null") << QStringLiteral("-c")
                 << QStringLiteral("core.attributesFile=/dev/null");
            linked = true;
        }
    }
    QStringList command = arguments;
    if (options.indexFile || options.workTree) {
        ProcessRunner::Environment env = environment.value_or(ProcessRunner::currentEnvironment());
        if (options.indexFile)
            env.insert(QStringLiteral("GIT_INDEX_FILE"), *options.indexFile);
        if (options.workTree) {
            // git reads .gitattributes in the folder it runs in, whatever work tree it is
            // told of: it runs in the other one, told where its repository is.
            if (!linked && where.tree)
                env.insert(QStringLiteral("GIT_DIR"), where.tree->gitDir);
            env.insert(QStringLiteral("GIT_WORK_TREE"), *options.workTree);
            const qsizetype at = commandIndex(command);
            command.insert(at, *options.workTree);
            command.insert(at, QStringLiteral("-C"));
        }
        environment = env;
    }
    if (linked) {
        // A status or diff asks each submodule for its own state, a git run in the submodule's
        // repository: the worker's to write, config and filters and all. Only the commit a
        // submodule is at is read then, from its HEAD, whatever the worker's .gitmodules asks.
        const qsizetype at = commandIndex(command);
        if (at < command.size()
            && (command.at(at) == QLatin1String("status") || command.at(at) == QLatin1String("diff")))
            command.insert(at + 1, QStringLiteral("--ignore-submodules=dirty"));
    }
    args += command;
    std::optional<double> timeout;
    if (limit != Limit::untimed)
        timeout = g_limitSeconds[int(limit) - 1].load();
    return ProcessRunner::runAndWait(executable(), args, options.workingDirectory, environment, timeout,
                                     options.streams);
}

ProcessRunner::Environment GitRunner::environmentWithoutGitVariables()
{
    return withoutGitVariables(ProcessRunner::currentEnvironment());
}

bool GitRunner::failedToStart(const ProcessRunner::Result &result)
{
    // The runner answers -1 for a launch failure; a child it could not kill is the only
    // other -1, and that one always comes with the time-out flag.
    return result.exitCode == -1 && !result.timedOut;
}

std::optional<QString> GitRunner::refuseOptionLike(const QString &what, const QString &name)
{
    if (!name.startsWith(QLatin1Char('-')))
        return std::nullopt;
    return QStringLiteral("refusing %1 '%2': a name beginning with '-' would be read as an option")
        .arg(what, name);
}
