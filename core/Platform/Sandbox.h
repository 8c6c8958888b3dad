#pragma once
// Confining a worker's process tree with bubblewrap: an ordered list of write rules in
// which the last rule that matches a path decides (the rule list of a worker's sandbox
// profile), turned into bwrap mounts that nest the same way.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

struct SandboxRule
{
    enum class Kind {
        denyWrite,      // the folder and everything below it becomes read-only
        allowWrite,     // the folder and everything below it becomes writable again
        allowWriteFile, // one file becomes writable again
        denyAccess,     // the folder is hidden behind an empty one; later rules may bind entries
                        // back into it, and the empty folder itself is read-only at the end
        sealReadOnly,   // the folder or file becomes read-only again; a missing folder whose
                        // parent is writable becomes an empty read-only one, so that nothing
                        // can be created there either
    };
    Kind kind;
    QString path;

    bool operator==(const SandboxRule &) const = default;
};
using SandboxRules = QList<SandboxRule>;

namespace Sandbox {
QString executable(); // "/usr/bin/bwrap"
// True when bwrap can set up a mount namespace here (user namespaces on); probed once by
// running it, later calls answer from memory.
bool isAvailable();
// bwrap's arguments for the rules, ending with "--", so that the program and its
// arguments follow. Everything not named by a rule stays as it is (readable and writable).
QStringList arguments(const SandboxRules &rules);
// The complete argument list: arguments(rules), variables set for the confined tree only,
// then program and its arguments.
QStringList wrap(const SandboxRules &rules, const QString &program, const QStringList &programArguments,
                 const QMap<QString, QString> &environment = {});
}
