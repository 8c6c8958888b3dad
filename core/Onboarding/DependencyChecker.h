#pragma once
// What the first-run checklist knows of the tools the system depends on: the catalogue
// (Git, the agents, tmux), whether each is installed as the owner's login shell sees it,
// the order of installation, and the script that installs a selection and ends with a
// line of its own that a terminal's output scanner waits for. Free of any view.

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

enum class DependencyLevel { required, recommended, optional, meta };

struct Dependency
{
    QString id;
    QString displayName;
    DependencyLevel level = DependencyLevel::optional;
    QString detail;
    QString binaryName;
    QString installCommand;

    // Rows are the same tool when their ids are.
    bool operator==(const Dependency &other) const { return id == other.id; }
};

struct DependencyStatus
{
    Dependency dependency;
    bool installed = false; // exactly when resolvedPath is set
    std::optional<QString> resolvedPath;

    bool operator==(const DependencyStatus &other) const
    {
        return dependency == other.dependency && installed == other.installed && resolvedPath == other.resolvedPath;
    }
};

// Looks for one token in a stream of text chunks, however the chunks split it. Not
// thread-safe: its owner feeds it from one thread.
struct SentinelScanner
{
    explicit SentinelScanner(QString token)
        : token(std::move(token))
    {
    }
    QString token;
    QString tail;
    bool fired = false;

    // True exactly once: for the chunk in which the token is first seen.
    bool feed(const QString &chunk);
};

namespace DependencyChecker {
// The install script's last line prints this on a line of its own.
inline constexpr const char *sentinelToken = "___QUORVANE_DEPS_DONE___";

// Git, the agent rows, tmux; built afresh on every call.
QList<Dependency> all();
// One row per registered agent with both a command name and an install command.
QList<Dependency> agents();
QSet<QString> agentIDs();

// One status per row of all(), in order, each through the login shell's "command -v".
// Blocks (up to 6 s per uncached row): call it off the main thread.
QList<DependencyStatus> checkAll();
bool hasAtLeastOneAgent(const QList<DependencyStatus> &statuses);
// The selection with what it implies added. No selection implies anything on this
// system (tmux comes from the distribution's packages), so it is returned unchanged.
QList<Dependency> expandImplied(const QList<Dependency> &selected, const QList<DependencyStatus> &statuses);
// Git, then the agents in registry order, then tmux; unknown ids last; stable.
QList<Dependency> installOrder(const QList<Dependency> &dependencies);
// "set +e", a header and the install command per tool, then the sentinel line; lines
// joined by "\n" without a final one. Meant for a brace group of a login shell's line.
QString installScript(const QList<Dependency> &dependencies);
}
