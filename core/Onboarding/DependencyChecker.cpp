#include "Onboarding/DependencyChecker.h"

#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "ShellQuote.h"

bool SentinelScanner::feed(const QString &chunk)
{
    if (fired)
        return false;
    const QString buffer = tail + chunk;
    if (!token.isEmpty() && buffer.contains(token)) {
        fired = true;
        tail.clear();
        return true;
    }
    // One character short of the token: a token split over any number of chunks is still
    // found, and a whole one would already have fired.
    const qsizetype keep = std::max<qsizetype>(token.size() - 1, 0);
    tail = buffer.right(keep);
    return false;
}

namespace {
// The system's package manager needs root. Root itself often has no sudo (a container, a
// minimal install), and an owner logged in as root needs none.
QString systemPackage(const QString &package)
{
    const QString install = QStringLiteral("apt-get install -y ") + package;
    return QStringLiteral("if [ \"$(id -u)\" -eq 0 ]; then ") + install + QStringLiteral("; else sudo ") + install
         + QStringLiteral("; fi");
}

Dependency gitRow()
{
    return {QStringLiteral("git"), QStringLiteral("Git"), DependencyLevel::required,
            QStringLiteral("Required — worktrees, branches and orchestration all run git."), QStringLiteral("git"),
            systemPackage(QStringLiteral("git"))};
}

Dependency tmuxRow()
{
    return {QStringLiteral("tmux"), QStringLiteral("tmux"), DependencyLevel::optional,
            QStringLiteral("Optional — keeps terminal sessions alive and enables the Ctrl+B cheatsheet."),
            QStringLiteral("tmux"), systemPackage(QStringLiteral("tmux"))};
}
}

QList<Dependency> DependencyChecker::agents()
{
    QList<Dependency> rows;
    for (const AgentRegistry::ProviderRef &provider : AgentRegistry::all()) {
        const QString binary = provider->binaryName();
        const QString install = provider->installCommand();
        if (binary.isEmpty() || install.isEmpty())
            continue;
        rows.append({provider->id(), provider->displayName(), DependencyLevel::recommended,
                     QStringLiteral("The ") + provider->displayName() + QStringLiteral(" agent. At least one agent is needed."),
                     binary, install});
    }
    return rows;
}

QSet<QString> DependencyChecker::agentIDs()
{
    QSet<QString> ids;
    for (const Dependency &row : agents())
        ids.insert(row.id);
    return ids;
}

QList<Dependency> DependencyChecker::all()
{
    QList<Dependency> rows{gitRow()};
    rows += agents();
    rows.append(tmuxRow());
    return rows;
}

QList<DependencyStatus> DependencyChecker::checkAll()
{
    QList<DependencyStatus> statuses;
    for (const Dependency &row : all()) {
        const std::optional<QString> path = AgentBinaryResolver::resolveViaInteractiveShell(row.binaryName);
        statuses.append({row, path.has_value(), path});
    }
    return statuses;
}

bool DependencyChecker::hasAtLeastOneAgent(const QList<DependencyStatus> &statuses)
{
    const QSet<QString> ids = agentIDs();
    for (const DependencyStatus &status : statuses) {
        if (status.installed && ids.contains(status.dependency.id))
            return true;
    }
    return false;
}

QList<Dependency> DependencyChecker::expandImplied(const QList<Dependency> &selected,
                                                   const QList<DependencyStatus> &statuses)
{
    Q_UNUSED(statuses)
    return selected;
}

QList<Dependency> DependencyChecker::installOrder(const QList<Dependency> &dependencies)
{
    QStringList order{QStringLiteral("git")};
    for (const Dependency &row : agents())
        order.append(row.id);
    order.append(QStringLiteral("tmux"));
    const auto rank = [&order](const Dependency &row) {
        const qsizetype at = order.indexOf(row.id);
        return at < 0 ? order.size() : at;
    };
    QList<Dependency> sorted = dependencies;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&rank](const Dependency &a, const Dependency &b) { return rank(a) < rank(b); });
    return sorted;
}

QString DependencyChecker::installScript(const QList<Dependency> &dependencies)
{
    QStringList lines{QStringLiteral("set +e")};
    for (const Dependency &row : installOrder(dependencies)) {
        // The name is a display text: quoted as one word, whatever it holds.
        lines.append(QStringLiteral("echo; echo ") +
                     ShellQuote::word(QStringLiteral("=== Installing ") + row.displayName + QStringLiteral(" ===")));
        lines.append(row.installCommand);
    }
    lines.append(QStringLiteral("printf '\\n%s\\n' \"") + QLatin1String(sentinelToken) + QLatin1Char('"'));
    return lines.join(QLatin1Char('\n'));
}
