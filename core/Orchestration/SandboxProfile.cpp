#include "Orchestration/SandboxProfile.h"

#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/CrownScratch.h"
#include "Diagnostics/Diag.h"
#include "Platform/AtomicFile.h"
#include "Platform/RuntimeDir.h"
#include "ProductIdentity.h"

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
    addHome(c, h, agents, identity);

    // Written through: the work itself and the git database it commits into. Hooks and
    // the repository's configuration run at the owner's next git command, so not those.
    c.rules.append({K::denyWrite, *repo});
    c.rules.append({K::allowWrite, *worktree});
    c.rules.append({K::allowWrite, *repo + QStringLiteral("/.git")});
    for (const char *git : {"/.git/hooks", "/.git/config"})
        c.rules.append({K::sealReadOnly, *repo + QLatin1String(git)});
    // Its own transcript, which `result` and the journal read, and the agents' logins, so
    // that a token the worker refreshes reaches the owner's copy.
    if (worker) {
        for (const QString &folder : worker->sandboxTranscriptFolders(h, worktreePath)) {
            c.folders << folder;
            c.rules.append({K::allowWrite, folder});
        }
    }
    QStringList credentials;
    for (const auto &agent : agents)
        credentials << agent->sandboxCredentialFiles();
    for (const QString &file : dedupe(credentials))
        c.rules.append({K::allowWriteFile, h + QLatin1Char('/') + file});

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
    const QString scratch = CrownScratch::folder();
    if (runtime.isEmpty() || !isUnder(scratch, runtime))
        c.rules.append({K::denyAccess, scratch});
    c.rules.append({K::allowWrite, CrownScratch::path(QStringLiteral("grok-home"), id, QStringLiteral("d"))});
    c.rules.append({K::allowWriteFile, CrownScratch::path(QStringLiteral("grok-state"), id, QStringLiteral("log"))});
    // The owner's tmux server runs whatever a client on its socket asks, outside.
    c.rules.append({K::denyAccess, QStringLiteral("/tmp/tmux-") + QString::number(::getuid())});

    for (const char *secret : {"/.ssh", "/.aws", "/.gnupg"})
        c.rules.append({K::denyAccess, h + QLatin1String(secret)});

    const QString tmp = temporaryFolder(id);
    c.environment.insert(QStringLiteral("TMPDIR"), tmp);
    c.unsetVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
    return c;
}

bool SandboxProfile::prepare(const Confinement &confinement)
{
    for (const QString &folder : confinement.folders) {
        if (!AtomicFile::makeDirs(folder, 0700))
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
