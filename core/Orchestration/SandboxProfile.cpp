#include "Orchestration/SandboxProfile.h"

#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/CrownScratch.h"
#include "Platform/RuntimeDir.h"
#include "ProductIdentity.h"

#include <QFileInfo>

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
}

QStringList SandboxProfile::writableHomeSubpaths(const Agents &agents)
{
    QStringList items;
    for (const auto &agent : agents)
        items << agent->sandboxWritableHomeSubpaths();
    items << QStringLiteral(".cache") << QStringLiteral(".npm") << QStringLiteral(".config")
          << QStringLiteral(".cargo") << QStringLiteral(".rustup") << QStringLiteral(".local/share")
          << QStringLiteral(".local/state") << QStringLiteral("Library/Caches");
    return dedupe(items);
}

QStringList SandboxProfile::writableHomeFiles(const Agents &agents)
{
    QStringList items;
    for (const auto &agent : agents)
        items << agent->sandboxWritableHomeFiles();
    return dedupe(items);
}

std::optional<SandboxRules> SandboxProfile::rules(const QString &worktreePath, const QString &repoRoot,
                                                  const QString &home, const Agents &agents,
                                                  const ProductIdentity &identity, const QUuid &sessionID)
{
    const auto worktree = realPath(worktreePath);
    const auto repo = realPath(repoRoot);
    if (!worktree || !repo)
        return std::nullopt;
    const QString h = realPath(home).value_or(home);
    using K = SandboxRule::Kind;
    SandboxRules out{{K::denyWrite, h}, {K::denyWrite, *repo}};
    for (const QString &sub : writableHomeSubpaths(agents))
        out.append({K::allowWrite, h + QLatin1Char('/') + sub});
    for (const QString &file : writableHomeFiles(agents))
        out.append({K::allowWriteFile, h + QLatin1Char('/') + file});
    out.append({K::allowWrite, *worktree});
    out.append({K::allowWrite, *repo + QStringLiteral("/.git")});

    // Everything below runs later outside the sandbox (hooks at the owner's next commit,
    // git's configuration, programs started at login or from the desktop, the settings
    // that choose executables and trust), so a worker may write none of it.
    for (const char *git : {"/.git/hooks", "/.git/config"})
        out.append({K::sealReadOnly, *repo + QLatin1String(git)});
    for (const char *sub : {"/.config/git", "/.config/systemd", "/.config/autostart", "/.config/environment.d",
                            "/.config/fish", "/.local/share/systemd", "/.local/share/applications", "/.cargo/bin"})
        out.append({K::sealReadOnly, h + QLatin1String(sub)});
    const QString defaults = h + QStringLiteral("/.config/") + identity.bundleId + QStringLiteral(".defaults.json");
    // A missing settings file would be the worker's to create; an empty object is what
    // the settings read as anyway. Made exclusively, so an existing file is never touched.
    if (!QFileInfo::exists(defaults))
        RuntimeDir::createPrivateFile(defaults, QByteArrayLiteral("{}\n"), 0600, false);
    out.append({K::sealReadOnly, defaults});
    out.append({K::sealReadOnly, h + QStringLiteral("/.local/state/") + identity.configDirName});

    // The configuration folder holds the control token, the host token and socket: hidden
    // whole, with only the folders agents write into and the status-line relay (which
    // Claude Code runs) bound back.
    const QString config = h + QStringLiteral("/.config/") + identity.configDirName;
    out.append({K::denyAccess, config});
    for (const char *folder : {"/orch-events", "/orch-events-host", "/status", "/diag"})
        out.append({K::allowWrite, config + QLatin1String(folder)});
    out.append({K::denyWrite, config + QLatin1Char('/') + QFileInfo(ClaudeStatusLine::relayPath()).fileName()});

    // The runtime folder holds the control socket and every session's scratch files
    // (other sessions' tokens among them); the worker keeps only its own Grok entries.
    out.append({K::denyAccess, CrownScratch::folder()});
    if (!sessionID.isNull()) {
        out.append({K::allowWrite, CrownScratch::path(QStringLiteral("grok-home"), sessionID, QStringLiteral("d"))});
        out.append({K::allowWriteFile,
                    CrownScratch::path(QStringLiteral("grok-state"), sessionID, QStringLiteral("log"))});
    }

    for (const char *secret : {"/.ssh", "/.aws", "/.gnupg"})
        out.append({K::denyAccess, h + QLatin1String(secret)});
    return out;
}
