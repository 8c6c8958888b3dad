#include "Platform/Sandbox.h"

#include <QFileInfo>
#include <QProcess>

#include <mutex>

QString Sandbox::executable()
{
    return QStringLiteral("/usr/bin/bwrap");
}

bool Sandbox::isAvailable()
{
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(executable(), {QStringLiteral("--ro-bind"), QStringLiteral("/"), QStringLiteral("/"),
                                   QStringLiteral("true")});
        if (!probe.waitForFinished(5000)) {
            probe.kill();
            probe.waitForFinished(1000);
            return;
        }
        available = probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    });
    return available;
}

namespace {
bool isUnder(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// Whether the sandbox lets the child write at path, reading the rules before `end` as the
// mounts read them: the last rule over the path decides, and a rule only takes effect
// where its own path exists (the "-try" binds skip missing sources).
bool writableInside(const SandboxRules &rules, qsizetype end, const QString &path)
{
    bool writable = true;
    for (qsizetype i = 0; i < end; ++i) {
        const SandboxRule &rule = rules.at(i);
        if (!isUnder(path, rule.path))
            continue;
        switch (rule.kind) {
        case SandboxRule::Kind::denyWrite:
        case SandboxRule::Kind::sealReadOnly:
        case SandboxRule::Kind::denyAccess:
            if (QFileInfo::exists(rule.path))
                writable = false;
            break;
        case SandboxRule::Kind::allowWrite:
        case SandboxRule::Kind::allowWriteFile:
            if (QFileInfo::exists(rule.path))
                writable = true;
            break;
        }
    }
    return writable;
}
}

QStringList Sandbox::arguments(const SandboxRules &rules)
{
    // The whole tree first, devices included (the child's terminal lives in /dev/pts).
    // Each rule then mounts over its own path; bwrap applies mounts in order, so a later
    // rule covers an earlier one below its path, which is the last-match-wins reading of
    // the rule list. The "-try" forms skip paths that do not exist.
    QStringList args{QStringLiteral("--die-with-parent"), QStringLiteral("--dev-bind"),
                     QStringLiteral("/"), QStringLiteral("/")};
    // Hidden folders stay writable until every rule has had its turn: bwrap makes the
    // mount points of entries bound back into them there.
    QStringList sealLast;
    for (qsizetype i = 0; i < rules.size(); ++i) {
        const SandboxRule &rule = rules.at(i);
        if (rule.path.isEmpty() || !rule.path.startsWith(QLatin1Char('/')))
            continue;
        switch (rule.kind) {
        case SandboxRule::Kind::denyWrite:
            args << QStringLiteral("--ro-bind-try") << rule.path << rule.path;
            break;
        case SandboxRule::Kind::allowWrite:
        case SandboxRule::Kind::allowWriteFile:
            args << QStringLiteral("--bind-try") << rule.path << rule.path;
            break;
        case SandboxRule::Kind::sealReadOnly:
            if (QFileInfo::exists(rule.path)) {
                args << QStringLiteral("--ro-bind") << rule.path << rule.path;
            } else {
                // Where the child could create the folder, an empty read-only one stands
                // in its place. bwrap makes its mount point in the real parent folder: an
                // empty folder is left there, which is harmless. Where the parent is
                // missing or read-only inside, the child cannot create it anyway.
                const QString parent = QFileInfo(rule.path).absolutePath();
                if (QFileInfo(parent).isDir() && writableInside(rules, i, parent))
                    args << QStringLiteral("--tmpfs") << rule.path << QStringLiteral("--remount-ro") << rule.path;
            }
            break;
        case SandboxRule::Kind::denyAccess:
            // An empty folder in its place: nothing to read, nothing to write. A folder
            // that is not there has nothing to hide (its parent's rule decides whether it
            // may be made).
            if (QFileInfo(rule.path).isDir()) {
                args << QStringLiteral("--tmpfs") << rule.path;
                sealLast << rule.path;
            }
            break;
        }
    }
    for (const QString &path : std::as_const(sealLast))
        args << QStringLiteral("--remount-ro") << path;
    args << QStringLiteral("--");
    return args;
}

QStringList Sandbox::wrap(const SandboxRules &rules, const QString &program, const QStringList &programArguments,
                          const QMap<QString, QString> &environment)
{
    QStringList args = arguments(rules);
    args.removeLast(); // the closing "--" follows the variables
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        args << QStringLiteral("--setenv") << it.key() << it.value();
    args << QStringLiteral("--");
    args << program << programArguments;
    return args;
}
