#include "Remote/HostInstallPlan.h"

#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Platform/InstallLayout.h"
#include "ProductIdentity.h"
#include "Remote/RemoteCommand.h"

#include <QRegularExpression>
#include <QSysInfo>

namespace {
using RemoteCommand::quote;

const QStringList kBatchOptions{QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
                                QStringLiteral("ConnectTimeout=10")};

HostInstallPlan::Command sshCommand(const RemoteHost &host, const QString &home, const QString &remoteCommand,
                                    double timeout)
{
    const RemoteCommand::SshLine line = RemoteCommand::sshLine(host, kBatchOptions, remoteCommand, home);
    return {RemoteCommand::sshProgram(), line.arguments, timeout, line.refusal};
}

bool isDecimal(const QString &word)
{
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    return pattern.match(word).hasMatch();
}

bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029))
            return true;
    }
    return false;
}

QString parentOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

// One word of rsync's "-e" string: rsync splits it at spaces and honours single quotes,
// where a doubled quote stands for one.
QString rsyncWord(const QString &item)
{
    if (!item.contains(QLatin1Char(' ')) && !item.contains(QLatin1Char('\'')) && !item.contains(QLatin1Char('"')))
        return item;
    QString doubled = item;
    doubled.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}
}

QString HostInstallPlan::remoteApp() const
{
    QString path = ModelIdentifierRules::trimSpacesAndTabs(host.effectiveHostAppPath());
    if (path == QLatin1String("~"))
        path = environment.home;
    else if (path.startsWith(QLatin1String("~/")))
        path = environment.home + QLatin1Char('/') + path.mid(2);
    while (path.size() >= 2 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString HostInstallPlan::versionName() const
{
    // The version alone would put two builds of one version in one folder, and the
    // second copy would land over the build a rollback needs.
    QString name = payload.version;
    if (!payload.fingerprint.isEmpty())
        name += QLatin1Char('-') + payload.fingerprint;
    static const QRegularExpression unsafe(QStringLiteral("[^0-9A-Za-z._-]"));
    name.replace(unsafe, QStringLiteral("-"));
    if (!InstallLayout::isSafeVersionText(name))
        name = QStringLiteral("build");
    return name;
}

QString HostInstallPlan::newExecutable() const
{
    return remoteApp() + QStringLiteral("/versions/") + versionName() + QLatin1Char('/')
           + QLatin1String(InstallLayout::executableName);
}

QString HostInstallPlan::currentExecutable() const
{
    return remoteApp() + QStringLiteral("/current/") + QLatin1String(InstallLayout::executableName);
}

QString HostInstallPlan::logPath() const
{
    return environment.home + QStringLiteral("/.local/state/") + ProductIdentity::current().configDirName
           + QStringLiteral("/logs/host.log");
}

QString HostInstallPlan::unitName() const
{
    return bundleId + QStringLiteral(".host.service");
}

QString HostInstallPlan::unitPath() const
{
    return environment.home + QStringLiteral("/.config/systemd/user/") + unitName();
}

QString HostInstallPlan::buildArch()
{
    return normalisedArch(QSysInfo::buildCpuArchitecture());
}

QString HostInstallPlan::normalisedArch(const QString &unameMachine)
{
    if (unameMachine == QLatin1String("aarch64"))
        return QStringLiteral("arm64");
    return unameMachine;
}

std::optional<QString> HostInstallPlan::validationError() const
{
    const QString mine = buildArch();
    if (normalisedArch(environment.arch) != mine)
        return QStringLiteral("This build is for ") + mine + QStringLiteral("; the host is ") + environment.arch
               + QLatin1Char('.');
    const QString app = remoteApp();
    QString home = environment.home;
    while (home.size() >= 2 && home.endsWith(QLatin1Char('/')))
        home.chop(1);
    // The folder gets versions/, current and nothing else of the owner's: a home or the
    // root would mix the builds into the owner's own files.
    if (!app.startsWith(QLatin1Char('/')) || app == QLatin1String("/") || app == home || hasControlCharacter(app))
        return QStringLiteral("Quorvane on host must be a folder of its own (now ") + app + QStringLiteral(").");
    return std::nullopt;
}

QString HostInstallPlan::renderUnit(const QString &unitTemplate, const QString &binary, const QString &log)
{
    // Inside a double-quoted word of a unit: "%" starts a specifier, "\" and '"' escape.
    QString bin = binary;
    bin.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    bin.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    bin.replace(QLatin1Char('%'), QStringLiteral("%%"));
    QString logPath = log;
    logPath.replace(QLatin1Char('%'), QStringLiteral("%%"));
    QString text = unitTemplate;
    text.replace(QStringLiteral("__BIN__"), bin);
    text.replace(QStringLiteral("__LOG__"), logPath);
    return text;
}

QString HostInstallPlan::unit(const QString &binary) const
{
    return renderUnit(unitTemplate, binary, logPath());
}

QString HostInstallPlan::rsyncShell() const
{
    const RemoteCommand::SshLine line = RemoteCommand::sshLine(host, kBatchOptions, QString(), localHome);
    // The line ends with the target, "--" and the remote command; rsync adds its own.
    QStringList items{RemoteCommand::sshProgram()};
    items << line.arguments.mid(0, qMax<qsizetype>(0, line.arguments.size() - 3));
    QStringList words;
    for (const QString &item : std::as_const(items))
        words << rsyncWord(item);
    return words.join(QLatin1Char(' '));
}

HostInstallPlan::Command HostInstallPlan::ssh(const QString &remoteCommand, double timeout) const
{
    return sshCommand(host, localHome, remoteCommand, timeout);
}

HostInstallPlan::Command HostInstallPlan::environmentCommand(const RemoteHost &host, const QString &home)
{
    // printf, not echo: the echo of zsh (the usual login shell) and of dash reads
    // backslashes in the home folder as escapes, and the install went to another path.
    const QString script = QStringLiteral(
        "v=$( . /etc/os-release 2>/dev/null; printf '%s' \"$VERSION_ID\"); [ -n \"$v\" ] || v=$(uname -r); "
        "printf '%s %s %s %s\\n' \"$HOME\" \"$(id -u)\" \"$(uname -m)\" \"$v\"");
    return sshCommand(host, home, script, 30);
}

HostInstallPlan::Command HostInstallPlan::copyCommand() const
{
    Command command;
    command.executable = QStringLiteral("/usr/bin/rsync");
    command.timeout = 600;
    if (const std::optional<QString> error = host.validationError()) {
        command.refusal = *error;
        return command;
    }
    // rsync (3.2.4 and later) protects the remote path from the far shell itself, so the
    // path goes bare: quoted again it would name a folder with quotes in it. The file
    // name is given too, so the copy lands as NEW whatever the payload is called here.
    // rsync ends the host at its first ":" and reads "::" as the mark of its daemon: an
    // IPv6 address goes in brackets, which rsync takes off before it runs ssh.
    QString target = host.sshTarget();
    const QString address = ModelIdentifierRules::trimSpacesAndTabs(host.host);
    if (address.contains(QLatin1Char(':')))
        target.replace(target.size() - address.size(), address.size(), QLatin1Char('[') + address + QLatin1Char(']'));
    command.arguments = {QStringLiteral("-a"), QStringLiteral("-e"), rsyncShell(), payload.executablePath,
                         target + QLatin1Char(':') + newExecutable()};
    return command;
}

HostInstallPlan::Command HostInstallPlan::helloCommand() const
{
    const QString request = QStringLiteral("{\"id\":1,\"op\":\"hello\",\"protocol\":1,\"client\":\"updater\"}");
    return ssh(QStringLiteral("printf '%s\\n' ") + quote(request) + QStringLiteral(" | ") + quote(currentExecutable())
                   + QStringLiteral(" host-attach 2>/dev/null | head -n 1"),
               20);
}

HostInstallPlan::Command HostInstallPlan::staleAppCommand() const
{
    // A windowed copy carries no command word; its executable lies in an older version
    // folder (or is a replaced file there, which the kernel marks "(deleted)"). One find
    // reads every process's executable link: a command per process takes minutes on a
    // loaded host, past the step's limit. Only the few copies of an older build have
    // their command line read. A process that ended after the walk has no command line
    // left (not even its own name): it is gone, not a window.
    const QString script =
        QStringLiteral("v=") + quote(remoteApp() + QStringLiteral("/versions/")) + QStringLiteral("; n=")
        + quote(newExecutable())
        + QStringLiteral("; find /proc/[0-9]*/exe -maxdepth 0 -printf '%h %l\\n' 2>/dev/null | "
                         "while read -r p e; do "
                         "case \"$e\" in \"$v\"*) ;; *) continue ;; esac; [ \"$e\" = \"$n\" ] && continue; "
                         "c=$(tr '\\000' '\\n' < \"$p/cmdline\" 2>/dev/null); [ -n \"$c\" ] || continue; "
                         "a=$(printf '%s\\n' \"$c\" | sed -n 2p); [ -z \"$a\" ] || continue; "
                         "echo \"stale ${p#/proc/}\"; done; true");
    return ssh(script, 15);
}

HostInstallPlan::Command HostInstallPlan::restartCommand() const
{
    const QString exe = quote(currentExecutable());
    const QString unitWord = quote(unitName());
    // The new link is renamed over "current", so a start at any moment finds a whole build.
    // A host started outside the service (an earlier install without a user manager)
    // would keep the lock and answer with the old build, so it is stopped first.
    const QString script =
        QStringLiteral("cd ") + quote(remoteApp()) + QStringLiteral(" && ln -s ")
        + quote(QStringLiteral("versions/") + versionName()) + QStringLiteral(" .current.$$ && mv -T .current.$$ current && ")
        + QStringLiteral("if systemctl --user show-environment >/dev/null 2>&1; then ")
        + QStringLiteral("systemctl --user daemon-reload && systemctl --user enable ") + unitWord
        + QStringLiteral(" && { ") + exe + QStringLiteral(" host-stop >/dev/null 2>&1; systemctl --user restart ") + unitWord
        + QStringLiteral("; }; else ") + exe
        + QStringLiteral(" host-stop >/dev/null 2>&1; setsid nohup ") + exe + QStringLiteral(" host --wait-for-lock >>")
        + quote(logPath()) + QStringLiteral(" 2>&1 </dev/null & fi");
    return ssh(script, 30);
}

HostInstallPlan::Command HostInstallPlan::logTailCommand() const
{
    return ssh(QStringLiteral("tail -n 40 ") + quote(logPath()) + QStringLiteral(" 2>/dev/null"), 15);
}

QList<HostInstallPlan::Step> HostInstallPlan::steps() const
{
    const QString newDir = parentOf(newExecutable());
    const QString unitDir = parentOf(unitPath());
    const QString prepare =
        QStringLiteral("mkdir -p ") + quote(newDir) + QLatin1Char(' ') + quote(unitDir) + QLatin1Char(' ')
        + quote(parentOf(logPath()))
        + QStringLiteral(" && { command -v rsync >/dev/null 2>&1 || { echo 'rsync is missing on the host: "
                         "install it there (sudo apt install rsync)' >&2; exit 1; }; }");

    // A loader failure (Qt missing on the host) exits otherwise and says so on stderr;
    // the relay itself exits 0, or 2 when no host runs yet.
    const QString check = quote(newExecutable())
                          + QStringLiteral(" host-attach </dev/null >/dev/null; s=$?; [ $s -eq 0 ] || [ $s -eq 2 ]");

    // Checked by systemd's own verifier where the host has one, and replaced only whole.
    const QString hidden = unitDir + QStringLiteral("/.") + unitName() + QStringLiteral(".new");
    const QString staged = hidden + QLatin1Char('/') + unitName();
    const QString write =
        QStringLiteral("mkdir -p ") + quote(hidden) + QStringLiteral(" && printf '%s' ") + quote(unit(currentExecutable()))
        + QStringLiteral(" > ") + quote(staged)
        + QStringLiteral(" && { ! command -v systemd-analyze >/dev/null 2>&1 || systemd-analyze verify ") + quote(staged)
        + QStringLiteral(" >/dev/null; } && mv ") + quote(staged) + QLatin1Char(' ') + quote(unitPath())
        + QStringLiteral(" && rmdir ") + quote(hidden);

    return {
        {QStringLiteral("Preparing folders"), ssh(prepare, 30)},
        {QStringLiteral("Copying quorvane ") + payload.version, copyCommand()},
        {QStringLiteral("Checking the copy"), ssh(check, 30)},
        {QStringLiteral("Writing the service"), ssh(write, 30)},
        {QStringLiteral("Restarting the host"), restartCommand()},
    };
}

QStringList HostInstallPlan::lines(const QString &text)
{
    static const QRegularExpression breaks(QStringLiteral("[\\n\\x{0B}\\x{0C}\\r\\x{85}\\x{2028}\\x{2029}]"));
    return text.split(breaks, Qt::SkipEmptyParts);
}

std::optional<HostInstallPlan::Environment> HostInstallPlan::parseEnvironment(const QString &output)
{
    const QStringList all = lines(output);
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        const QStringList words = all[i].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const qsizetype n = words.size();
        if (n < 4 || !isDecimal(words[n - 3]))
            continue;
        const QString home = words.mid(0, n - 3).join(QLatin1Char(' '));
        if (!home.startsWith(QLatin1Char('/')))
            continue;
        return Environment{home, words[n - 3].toLongLong(), words[n - 2], words[n - 1]};
    }
    return std::nullopt;
}

QList<qint64> HostInstallPlan::parseStalePIDs(const QString &output)
{
    QList<qint64> pids;
    for (const QString &line : lines(output)) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() == 2 && words[0] == QLatin1String("stale") && isDecimal(words[1]))
            pids << words[1].toLongLong();
    }
    return pids;
}
