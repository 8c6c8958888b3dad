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

QStringList Sandbox::arguments(const SandboxRules &rules)
{
    // The whole tree first, devices included (the child's terminal lives in /dev/pts).
    // Each rule then mounts over its own path; bwrap applies mounts in order, so a later
    // rule covers an earlier one below its path, which is the last-match-wins reading of
    // the rule list. The "-try" forms skip paths that do not exist.
    QStringList args{QStringLiteral("--die-with-parent"), QStringLiteral("--dev-bind"),
                     QStringLiteral("/"), QStringLiteral("/")};
    for (const SandboxRule &rule : rules) {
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
        case SandboxRule::Kind::denyAccess:
            // An empty read-only folder in its place: nothing to read, nothing to write. A
            // folder that is not there has nothing to hide (its parent's rule decides
            // whether it may be made).
            if (QFileInfo(rule.path).isDir())
                args << QStringLiteral("--tmpfs") << rule.path << QStringLiteral("--remount-ro") << rule.path;
            break;
        }
    }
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
