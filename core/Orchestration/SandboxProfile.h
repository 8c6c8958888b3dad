#pragma once
// The confinement of a sandboxed worker: nothing outside is written but what is named
// here. Its home is a copy-on-write view of the owner's
// (the owner's home read-only below, a layer of its own above, dropped with the worker),
// so nothing it writes there is run or trusted later outside it. Written through to the
// owner are only its worktree, the repository's git database (not its hooks or config),
// its own transcript folder, the agents' login files, and its own status document and
// turn-finish marker (through folders of its own that the application forwards from).
// The configuration folder, the runtime folder, the session bus and the secret folders
// are out of reach.

#include "Platform/Sandbox.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

class AgentProvider;
struct ProductIdentity;

namespace SandboxProfile {
using Agents = QList<std::shared_ptr<const AgentProvider>>;

struct Confinement
{
    SandboxRules rules;
    bool copyOnWrite = false; // false: a throwaway home over read-only agent folders
    QString layerFolder;      // the worker's own folder: its layer and outgoing files
    QStringList folders;      // made before the start (the worker writes into them)
    QStringList emptyFiles;   // made empty before the start where missing (sealed inside)
    // Files of the worker's layer that the application copies back to the owner's path
    // whenever they change (its agents' logins): from, to.
    QList<QPair<QString, QString>> returnedFiles;
    QMap<QString, QString> environment;
    QStringList unsetVariables;
};

// Absent when the worktree or the repository root does not resolve to a real path.
// worker is the agent the worker runs (its transcript folder is written through); none
// when only asking whether a worker could be confined.
std::optional<Confinement> confinement(const QString &worktreePath, const QString &repoRoot, const QString &home,
                                       const Agents &agents, const ProductIdentity &identity,
                                       const QUuid &sessionID,
                                       const std::shared_ptr<const AgentProvider> &worker = nullptr);
// Makes the folders a confinement needs; false (nothing is started) when one cannot be had.
bool prepare(const Confinement &confinement);
// Removes the worker's layer and temporary folder; a worker that never had them is no error.
void discard(const ProductIdentity &identity, const QUuid &sessionID);

// "<data folder>/sandbox": every worker's own folder lives here.
QString layersRoot(const ProductIdentity &identity);
QString layerFolder(const ProductIdentity &identity, const QUuid &sessionID);
// The worker's TMPDIR: a folder of its own under /tmp, private to the user.
QString temporaryFolder(const QUuid &sessionID);
// The folders of the configuration folder a worker hands files into, each with only its
// own file: "status" (its status document) and the two turn-finish event folders.
QStringList outgoingFolderNames();
// The home-relative credential stores no worker reads (the owner adds more in settings).
QStringList hiddenHomePaths();
// The variables unset inside: the display, the ssh agent, the session bus and tmux.
QStringList hiddenVariables();
QStringList writableHomeSubpaths(const Agents &agents);
QStringList writableHomeFiles(const Agents &agents);
}
