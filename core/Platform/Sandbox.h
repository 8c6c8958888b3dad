#pragma once
// Confining a worker's process tree with bubblewrap: an ordered list of mount rules in
// which the last rule that matches a path decides (the rule list of a worker's sandbox
// profile), turned into bwrap mounts that nest the same way. A folder can also be given a
// copy-on-write view: bwrap 0.8 has no overlay mounts, so the overlay is mounted first in
// a private mount namespace of our own (unshare), and bwrap runs inside it.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

struct SandboxRule
{
    enum class Kind {
        denyWrite,      // the folder and everything below it becomes read-only ("/": all
                        // but the devices and /proc; first, it makes every later rule an
                        // exception to a tree that is read-only)
        allowWrite,     // the folder and everything below it becomes writable again
        allowWriteFile, // one file becomes writable again
        denyAccess,     // the folder is hidden behind an empty one; later rules may bind entries
                        // back into it, and the empty folder itself is read-only at the end.
                        // A file or socket reads as an empty file that cannot be replaced
        sealReadOnly,   // the folder or file becomes read-only again; a missing folder whose
                        // parent is writable becomes an empty read-only one, so that nothing
                        // can be created there either
        emptyFolder,    // an empty, writable folder that vanishes with the sandbox
        bindFrom,       // the real folder `source` appears, writable, at path
        copyOnWrite,    // path shows its real content, and writes land in the layer folder
                        // `source` (its "upper", "work" and "merged" folders) instead
    };
    Kind kind;
    QString path;
    QString source = {};

    bool operator==(const SandboxRule &) const = default;
};
using SandboxRules = QList<SandboxRule>;

// The program to start for a confined child and its whole argument list.
struct SandboxCommand
{
    QString program;
    QStringList arguments;
};

namespace Sandbox {
QString executable(); // "/usr/bin/bwrap"
// True when bwrap can set up a mount namespace here (user namespaces on); probed once by
// running it, later calls answer from memory.
bool isAvailable();
// True when a copy-on-write view of `lower` can be mounted with its layers under
// `layerFolder` (which must not lie in a folder the view hides). Probed once per pair by
// mounting it for real in a throwaway namespace.
bool copyOnWriteAvailable(const QString &lower, const QString &layerFolder);
// The folders a copyOnWrite rule needs below its layer folder.
QStringList layerFolders(const QString &layerFolder);
// bwrap's arguments for the rules, ending with "--", so that the program and its
// arguments follow. Everything not named by a rule stays as it is (readable and writable).
QStringList arguments(const SandboxRules &rules);
// The complete argument list: arguments(rules), variables set for the confined tree only,
// then program and its arguments. For rules without copyOnWrite.
QStringList wrap(const SandboxRules &rules, const QString &program, const QStringList &programArguments,
                 const QMap<QString, QString> &environment = {});
// What to start: bwrap with wrap()'s arguments, or, when a rule asks for a copy-on-write
// view, unshare mounting the view and then running bwrap as the same user. `unset` names
// variables removed inside.
SandboxCommand command(const SandboxRules &rules, const QString &program, const QStringList &programArguments,
                       const QMap<QString, QString> &environment = {}, const QStringList &unset = {});
// Deletes a folder tree a sandbox wrote, folders without write or search permission
// included (the overlay's work folder is one). Links are removed, never followed.
bool removeTree(const QString &path);
}
