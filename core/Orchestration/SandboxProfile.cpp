#include "Orchestration/SandboxProfile.h"

#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/CrownScratch.h"
#include "Diagnostics/Diag.h"
#include "AppSettings.h"
#include "GitRunner.h"
#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"
#include "Platform/RuntimeDir.h"
#include "ProductIdentity.h"
#include "WorktreeManager.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

#include <unistd.h>

namespace {
QStringList dedupe(const QStringList &items)
{
    QStringList out;
    for (const QString &item : items) {
        if (!out.contains(item))
            out << item;
    }
    return out;
}

std::optional<QString> realPath(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        return std::nullopt;
    return resolved;
}

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

bool isUnder(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

void noteFallbackOnce(const QString &home)
{
    static std::once_flag once;
    std::call_once(once, [&home] {
        Diag::log(DiagLevel::warning, QStringLiteral("sandbox_home_fallback"), QStringLiteral("Sandbox"),
                  QStringLiteral("the kernel refuses a copy-on-write home here \u2014 sandboxed workers get an "
                                 "empty home with the agents' folders read-only"),
                  {{QStringLiteral("home"), home}});
    });
}

// The git database as a worker needs it for commits on its own branch: objects, its own
// worktree entry without the files that say where its repository is (commondir, gitdir)
// or add configuration (config.worktree), among the refs only the folder of its own
// branch, with every other branch already in it pinned read-only, and its branch's reflog.
void addGitDatabase(SandboxProfile::Confinement &c, const QString &gitDir, const QString &worktree)
{
    using K = SandboxRule::Kind;
    c.rules.append({K::allowWrite, gitDir + QStringLiteral("/objects")});
    const std::optional<QString> admin = GitRunner::adminFolderOf(gitDir, worktree);
    if (!admin)
        return; // no worktree of this repository: nothing of it to commit
    c.rules.append({K::allowWrite, *admin});
    for (const char *name : {"commondir", "gitdir", "config.worktree"})
        c.rules.append({K::sealReadOnly, *admin + QLatin1Char('/') + QLatin1String(name)});
    c.emptyFiles << *admin + QStringLiteral("/config.worktree");
    // Its HEAD's reflog, the file alone, as with its branch's below: the owner's git, when
    // the owner switches the worker's branch, appends to a link put in its place.
    const QString headLog = *admin + QStringLiteral("/logs/HEAD");
    c.folders << QFileInfo(headLog).path();
    c.emptyFiles << headLog;
    c.rules.append({K::sealReadOnly, QFileInfo(headLog).path()});
    c.rules.append({K::allowWriteFile, headLog});

    // Only a branch of the managed prefix: a HEAD the worker repointed in an earlier run
    // must not open the owner's branches at the next start.
    // The worker writes its HEAD too: a FIFO there must not hold this (at a restore, the
    // main) thread in open(), nor a link name another file.
    const RegularFile::Read head = RegularFile::readAll(*admin + QStringLiteral("/HEAD"), RegularFile::Links::refuse, 4096);
    if (!head.data)
        return;
    const QString ref = QString::fromUtf8(*head.data).trimmed();
    const QString prefix = QStringLiteral("ref: refs/heads/") + WorktreeManager::managedBranchPrefix();
    if (!ref.startsWith(prefix) || ref.contains(QLatin1String("..")))
        return;
    const QString refFile = gitDir + QLatin1Char('/') + ref.mid(5);
    const QString refFolder = QFileInfo(refFile).path();
    c.folders << refFolder;
    c.rules.append({K::allowWrite, refFolder});
    const QDir folder(refFolder);
    for (const QString &name : folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (folder.filePath(name) != refFile)
            c.rules.append({K::sealReadOnly, folder.filePath(name)});
    }
    // Of the reflogs only its branch's own file, never a folder: git appends to a reflog
    // through whatever link stands at its name, so a link the worker put in place of the
    // owner's HEAD or main reflog had the owner's next commit or merge write into the file
    // it named (a login script, a hook).
    const QString logFile = gitDir + QStringLiteral("/logs/") + ref.mid(5);
    c.folders << QFileInfo(logFile).path();
    c.emptyFiles << logFile;
    c.rules.append({K::allowWriteFile, logFile});
}

// The agents' logins, so that a token the worker refreshes reaches the owner's copy. With a
// copy-on-write home the file stays in the worker's layer, where a refresh may replace it
// by rename, and the application copies it back; the fallback home can only bind the file.
void addLogins(SandboxProfile::Confinement &c, const QString &home, const SandboxProfile::Agents &agents)
{
    QStringList credentials;
    for (const auto &agent : agents)
        credentials << agent->sandboxCredentialFiles();
    for (const QString &file : dedupe(credentials)) {
        const QString owner = home + QLatin1Char('/') + file;
        if (c.copyOnWrite) {
            const QString layered = c.layerFolder + QStringLiteral("/upper/") + file;
            c.folders << QFileInfo(layered).path();
            c.returnedFiles.append({layered, owner});
        } else {
            c.rules.append({SandboxRule::Kind::allowWriteFile, owner});
        }
    }
}

// The home: the owner's own, copy-on-write, or (where the kernel will not mount that)
// an empty one with what the agents and git read bound back read-only.
void addHome(SandboxProfile::Confinement &c, const QString &home, const SandboxProfile::Agents &agents,
             const ProductIdentity &identity)
{
    using K = SandboxRule::Kind;
    if (Sandbox::copyOnWriteAvailable(home, SandboxProfile::layersRoot(identity))) {
        c.copyOnWrite = true;
        c.rules.append({K::copyOnWrite, home, c.layerFolder});
        c.folders << Sandbox::layerFolders(c.layerFolder);
        return;
    }
    noteFallbackOnce(home);
    c.rules.append({K::emptyFolder, home});
    QStringList readable = SandboxProfile::writableHomeSubpaths(agents) + SandboxProfile::writableHomeFiles(agents);
    readable << QStringLiteral(".gitconfig") << QStringLiteral(".config/git");
    for (const QString &entry : std::as_const(readable))
        c.rules.append({K::denyWrite, home + QLatin1Char('/') + entry});
}
}

QString SandboxProfile::layersRoot(const ProductIdentity &identity)
{
    return identity.appSupportDirPath() + QStringLiteral("/sandbox");
}

QString SandboxProfile::layerFolder(const ProductIdentity &identity, const QUuid &sessionID)
{
    return layersRoot(identity) + QLatin1Char('/') + uuidText(sessionID);
}

QString SandboxProfile::temporaryFolder(const QUuid &sessionID)
{
    return QStringLiteral("/tmp/quorvane-") + QString::number(::getuid()) + QLatin1Char('-') + uuidText(sessionID);
}

QStringList SandboxProfile::hiddenHomePaths()
{
    return {QStringLiteral(".ssh"), QStringLiteral(".aws"), QStringLiteral(".gnupg"),
            QStringLiteral(".config/gcloud"), QStringLiteral(".azure"), QStringLiteral(".password-store"),
            QStringLiteral(".local/share/keyrings"), QStringLiteral(".config/gh"), QStringLiteral(".git-credentials"),
            QStringLiteral(".config/git/credentials"), QStringLiteral(".docker"), QStringLiteral(".npmrc"),
            QStringLiteral(".netrc"), QStringLiteral(".kube"), QStringLiteral(".pypirc"),
            QStringLiteral(".cargo/credentials"), QStringLiteral(".cargo/credentials.toml"),
            QStringLiteral(".gem/credentials"), QStringLiteral(".terraform.d"), QStringLiteral(".oci"),
            QStringLiteral(".config/doctl"), QStringLiteral(".config/hub"), QStringLiteral(".vault-token"),
            QStringLiteral(".Xauthority")};
}

QStringList SandboxProfile::hiddenVariables()
{
    return {QStringLiteral("DISPLAY"),         QStringLiteral("XAUTHORITY"),
            QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("SSH_AUTH_SOCK"),
            QStringLiteral("SSH_AGENT_PID"),   QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
            QStringLiteral("TMUX"),            QStringLiteral("TMUX_PANE"),
            QStringLiteral("TMUX_TMPDIR"),
            // The worker's Codex keeps to ~/.codex, the only Codex home its sandbox opens:
            // a token it refreshed in a moved home would never reach the owner's copy,
            // which would be left holding one already spent.
            QStringLiteral("CODEX_HOME")};
}

QStringList SandboxProfile::outgoingFolderNames()
{
    return {QStringLiteral("status"), QStringLiteral("orch-events"), QStringLiteral("orch-events-host")};
}

QStringList SandboxProfile::writableHomeSubpaths(const Agents &agents)
{
    QStringList items;
    for (const auto &agent : agents)
        items << agent->sandboxWritableHomeSubpaths();
    return dedupe(items);
}

QStringList SandboxProfile::writableHomeFiles(const Agents &agents)
{
    QStringList items;
    for (const auto &agent : agents)
        items << agent->sandboxWritableHomeFiles();
    return dedupe(items);
}

std::optional<SandboxProfile::Confinement> SandboxProfile::confinement(
    const QString &worktreePath, const QString &repoRoot, const QString &home, const Agents &agents,
    const ProductIdentity &identity, const QUuid &sessionID, const std::shared_ptr<const AgentProvider> &worker)
{
    const auto worktree = realPath(worktreePath);
    const auto repo = realPath(repoRoot);
    if (!worktree || !repo)
        return std::nullopt;
    const QString h = realPath(home).value_or(home);
    const QUuid id = sessionID.isNull() ? QUuid::createUuid() : sessionID;
    using K = SandboxRule::Kind;
    Confinement c;
    c.layerFolder = layerFolder(identity, id);
    // Nothing is written but what is named below: the home and the repository are not the
    // only places where the owner keeps what runs later as the owner (another repository's
    // hooks, a project's build scripts outside the home, and for root the whole system).
    c.rules.append({K::denyWrite, QStringLiteral("/")});
    // The system's temporary folder holds the display's socket, the ssh agent's, the
    // owner's tmux server and the other workers' TMPDIRs: the worker gets one of its own,
    // first, so that everything bound later (a home or a worktree under it) shows through.
    const QString tmp = temporaryFolder(id);
    c.rules.append({K::emptyFolder, QStringLiteral("/tmp")});
    c.rules.append({K::allowWrite, tmp});
    addHome(c, h, agents, identity);

    // Written through: the work itself and what a commit on its own branch writes into
    // the git database. The rest of the database (config, hooks, info, packed-refs, the
    // other worktrees' entries, every other ref) is read by the owner's git later.
    c.rules.append({K::denyWrite, *repo});
    c.rules.append({K::allowWrite, *worktree});
    addGitDatabase(c, *repo + QStringLiteral("/.git"), *worktree);
    // Its own transcript, which `result` and the journal read.
    if (worker) {
        for (const QString &folder : worker->sandboxTranscriptFolders(h, worktreePath)) {
            c.folders << folder;
            c.rules.append({K::allowWrite, folder});
        }
    }
    addLogins(c, h, agents);

    // The configuration folder holds the control token, the host token and socket, and
    // what every other session hands the application: hidden whole. The worker's status
    // document and turn-finish marker go into folders of its own, from which the
    // application forwards only the files named by its id. The relay, which Claude Code
    // runs, stays readable.
    const QString config = h + QStringLiteral("/.config/") + identity.configDirName;
    c.rules.append({K::denyAccess, config});
    for (const QString &name : outgoingFolderNames()) {
        const QString own = c.layerFolder + QLatin1Char('/') + name;
        c.folders << own;
        c.rules.append({K::bindFrom, config + QLatin1Char('/') + name, own});
    }
    c.rules.append({K::denyWrite, config + QLatin1Char('/') + QFileInfo(ClaudeStatusLine::relayPath()).fileName()});
    // Other workers' layers (what they wrote is theirs).
    c.rules.append({K::denyAccess, layersRoot(identity)});

    // The runtime folder holds the session bus, the control socket and every session's
    // scratch files (other sessions' tokens among them): empty inside. The worker keeps
    // only its own Grok entries.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.startsWith(QLatin1Char('/')))
        c.rules.append({K::emptyFolder, runtime});
    // The login's own runtime folder holds the same bus, the keyring and the user service
    // manager (which starts anything, outside) whether or not the variable names it: a
    // launch with a scrubbed environment would leave them in reach.
    const QString loginRuntime = QStringLiteral("/run/user/") + QString::number(::getuid());
    if (QDir::cleanPath(runtime) != loginRuntime && QFileInfo(loginRuntime).isDir())
        c.rules.append({K::emptyFolder, loginRuntime});
    const QString scratch = CrownScratch::folder();
    if (runtime.isEmpty() || !isUnder(scratch, runtime))
        c.rules.append({K::denyAccess, scratch});
    c.rules.append({K::allowWrite, CrownScratch::path(QStringLiteral("grok-home"), id, QStringLiteral("d"))});
    c.rules.append({K::allowWriteFile, CrownScratch::path(QStringLiteral("grok-state"), id, QStringLiteral("log"))});
    // The owner's tmux server runs whatever a client on its socket asks, outside. Under the
    // temporary folder it is gone already; elsewhere its folder is hidden, or, not made
    // yet, made impossible to make first.
    const QString tmuxBase = qEnvironmentVariable("TMUX_TMPDIR");
    if (tmuxBase.startsWith(QLatin1Char('/')) && !isUnder(QDir::cleanPath(tmuxBase), QStringLiteral("/tmp"))) {
        const QString tmux = QDir::cleanPath(tmuxBase) + QStringLiteral("/tmux-") + QString::number(::getuid());
        c.rules.append({QFileInfo::exists(tmux) ? K::denyAccess : K::sealReadOnly, tmux});
    }

    // Logins and keys of the owner's other tools, the display's cookie and the agent
    // socket wherever they live, and whatever the owner adds.
    QStringList hidden;
    for (const QString &entry : hiddenHomePaths() + AppSettings::sandboxHiddenPaths())
        hidden << (entry.startsWith(QLatin1Char('/')) ? entry : h + QLatin1Char('/') + entry);
    for (const char *variable : {"XAUTHORITY", "SSH_AUTH_SOCK"}) {
        const QString path = qEnvironmentVariable(variable);
        if (path.startsWith(QLatin1Char('/')))
            hidden << path;
    }
    for (const QString &path : dedupe(hidden))
        c.rules.append({K::denyAccess, QDir::cleanPath(path)});

    c.environment.insert(QStringLiteral("TMPDIR"), tmp);
    // git makes a reflog for each branch it makes, and the reflogs are the worker's own
    // branch's alone: a branch the worker makes (checkout -b) gets none, and git then
    // only adds to the reflogs that exist, as it does for the branch it works on.
    c.environment.insert(QStringLiteral("GIT_CONFIG_COUNT"), QStringLiteral("1"));
    c.environment.insert(QStringLiteral("GIT_CONFIG_KEY_0"), QStringLiteral("core.logAllRefUpdates"));
    c.environment.insert(QStringLiteral("GIT_CONFIG_VALUE_0"), QStringLiteral("false"));
    c.unsetVariables << hiddenVariables();
    return c;
}

bool SandboxProfile::prepare(const Confinement &confinement)
{
    for (const QString &folder : confinement.folders) {
        if (!AtomicFile::makeDirs(folder, 0700))
            return false;
    }
    // Files sealed read-only inside must exist to be sealed: git reads an empty one as none.
    for (const QString &file : confinement.emptyFiles) {
        QFile made(file);
        if (!made.exists() && !made.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return false;
    }
    // Under /tmp anyone could have made it first: only a folder of ours, private, will do.
    const QString tmp = confinement.environment.value(QStringLiteral("TMPDIR"));
    return tmp.isEmpty() || RuntimeDir::ensurePrivateFolder(tmp);
}

void SandboxProfile::discard(const ProductIdentity &identity, const QUuid &sessionID)
{
    if (sessionID.isNull())
        return;
    Sandbox::removeTree(layerFolder(identity, sessionID));
    const QString tmp = temporaryFolder(sessionID);
    if (RuntimeDir::isPrivateFolder(tmp))
        Sandbox::removeTree(tmp);
}
