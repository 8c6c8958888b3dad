#include "Orchestration/SandboxProfile.h"

#include "Agent/Providers/AgentProvider.h"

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
                                                  const QString &configDirName)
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
    const QString config = h + QStringLiteral("/.config/") + configDirName;
    out.append({K::denyWrite, config});
    for (const char *folder : {"/orch-events", "/orch-events-host", "/status", "/diag"})
        out.append({K::allowWrite, config + QLatin1String(folder)});
    for (const char *secret : {"/.ssh", "/.aws", "/.gnupg"})
        out.append({K::denyAccess, h + QLatin1String(secret)});
    return out;
}
