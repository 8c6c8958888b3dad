#include "Platform/Sandbox.h"
#include "Platform/SandboxScope.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <mutex>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        case SandboxRule::Kind::emptyFolder:
        case SandboxRule::Kind::bindFrom:
        case SandboxRule::Kind::copyOnWrite:
            writable = true;
            break;
        }
    }
    return writable;
}

// The devices: a /dev of bwrap's own, with every device of the real one bound back but
// the terminals. The real /dev/pts holds every terminal of the owner's (a crown's tab, a
// shell tab's pane), and one opened there by name let the worker read what the owner
// types into it and write onto its screen. The new instance holds only the terminals the
// child opens itself; its own shows as /dev/console and /dev/tty.
QStringList devices()
{
    static const QStringList bwrapMakes{
        QStringLiteral("null"),    QStringLiteral("zero"),   QStringLiteral("full"),   QStringLiteral("random"),
        QStringLiteral("urandom"), QStringLiteral("tty"),    QStringLiteral("shm"),    QStringLiteral("pts"),
        QStringLiteral("ptmx"),    QStringLiteral("console"), QStringLiteral("core"),  QStringLiteral("fd"),
        QStringLiteral("stdin"),   QStringLiteral("stdout"), QStringLiteral("stderr")};
    // The virtual consoles and what shows their screens.
    static const QRegularExpression terminal(QStringLiteral("^(tty[0-9]+|vcs.*)$"));
    QStringList args{QStringLiteral("--dev"), QStringLiteral("/dev")};
    const QStringList names = QDir(QStringLiteral("/dev"))
                                  .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                             QDir::Name);
    for (const QString &name : names) {
        if (bwrapMakes.contains(name) || terminal.match(name).hasMatch())
            continue;
        const QString path = QStringLiteral("/dev/") + name;
        args << QStringLiteral("--dev-bind-try") << path << path;
    }
    return args;
}

bool hasCopyOnWrite(const SandboxRules &rules)
{
    return std::any_of(rules.cbegin(), rules.cend(),
                       [](const SandboxRule &rule) { return rule.kind == SandboxRule::Kind::copyOnWrite; });
}

QString systemTool(const QString &name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/bin"), QStringLiteral("/bin"),
                                                 QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

// The overlay's options travel as one comma-separated mount option string: a path that
// holds a separator cannot be written into it without the kernel misreading it.
bool fitsMountOptions(const QString &path)
{
    return path.startsWith(QLatin1Char('/'))
           && std::none_of(path.cbegin(), path.cend(), [](QChar c) {
                  return c == u',' || c == u':' || c == u'\\' || c == u'"' || c == u'\n';
              });
}

// unshare makes a user and mount namespace of its own (we are root there, mapped to the
// owner), the shell mounts the overlay on the layer's "merged" folder and replaces itself
// with the rest of the command line.
QStringList overlayPrefix(const QString &lower, const QString &layerFolder)
{
    static const QString script = QStringLiteral(
        "mount -t overlay overlay -o \"lowerdir=$1,upperdir=$2,workdir=$3\" \"$4\" || exit 125; shift 4; "
        "exec \"$@\"");
    return {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
            QStringLiteral("--"), QStringLiteral("/bin/sh"), QStringLiteral("-c"), script, QStringLiteral("sh"),
            lower, layerFolder + QStringLiteral("/upper"), layerFolder + QStringLiteral("/work"),
            layerFolder + QStringLiteral("/merged")};
}

bool removeAt(int parent, const char *name)
{
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    // A folder the worker (or the overlay) left without permissions is opened up first;
    // O_NOFOLLOW keeps a folder swapped for a link from leading anywhere else.
    if ((st.st_mode & 0700) != 0700)
        ::fchmodat(parent, name, (st.st_mode & 07777) | 0700, 0);
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR *dir = ::fdopendir(fd)) {
            QList<QByteArray> names;
            while (const dirent *entry = ::readdir(dir)) {
                const QByteArray entryName(entry->d_name);
                if (entryName != "." && entryName != "..")
                    names << entryName;
            }
            for (const QByteArray &entryName : std::as_const(names))
                removeAt(::dirfd(dir), entryName.constData());
            ::closedir(dir);
        } else {
            ::close(fd);
        }
    }
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}
}

QStringList Sandbox::arguments(const SandboxRules &rules)
{
    // The whole tree first, then the devices (the child's terminal among them).
    // Each rule then mounts over its own path; bwrap applies mounts in order, so a later
    // rule covers an earlier one below its path, which is the last-match-wins reading of
    // the rule list. The "-try" forms skip paths that do not exist.
    QStringList args;
    if (hasCopyOnWrite(rules)) {
        // Inside unshare's namespace we are root; bwrap maps us back to the owner's ids,
        // so the agent runs as the user it runs as everywhere else.
        args << QStringLiteral("--unshare-user") << QStringLiteral("--uid") << QString::number(::getuid())
             << QStringLiteral("--gid") << QString::number(::getgid());
    }
    // A process tree of its own: the worker can signal nothing of the owner's, sees only
    // its own processes, and whatever it leaves running ends with it.
    args << QStringLiteral("--unshare-pid") << QStringLiteral("--die-with-parent") << QStringLiteral("--dev-bind")
         << QStringLiteral("/") << QStringLiteral("/") << devices() << QStringLiteral("--proc") << QStringLiteral("/proc");
    // Hidden folders stay writable until every rule has had its turn: bwrap makes the
    // mount points of entries bound back into them there.
    QStringList sealLast;
    for (qsizetype i = 0; i < rules.size(); ++i) {
        const SandboxRule &rule = rules.at(i);
        if (rule.path.isEmpty() || !rule.path.startsWith(QLatin1Char('/')))
            continue;
        switch (rule.kind) {
        case SandboxRule::Kind::denyWrite:
            if (rule.path == QLatin1String("/")) {
                // The whole tree read-only again, bound anew from the outside: the devices
                // and the process tree's own /proc go back over it.
                args << QStringLiteral("--ro-bind") << QStringLiteral("/") << QStringLiteral("/") << devices()
                     << QStringLiteral("--proc") << QStringLiteral("/proc");
            } else {
                args << QStringLiteral("--ro-bind-try") << rule.path << rule.path;
            }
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
            // may be made). A file (or socket) reads as empty and cannot be replaced.
            if (QFileInfo(rule.path).isDir()) {
                args << QStringLiteral("--tmpfs") << rule.path;
                sealLast << rule.path;
            } else if (QFileInfo::exists(rule.path)) {
                args << QStringLiteral("--ro-bind") << QStringLiteral("/dev/null") << rule.path;
            }
            break;
        case SandboxRule::Kind::emptyFolder:
            args << QStringLiteral("--perms") << QStringLiteral("0700") << QStringLiteral("--tmpfs") << rule.path;
            break;
        case SandboxRule::Kind::bindFrom:
            args << QStringLiteral("--bind") << rule.source << rule.path;
            break;
        case SandboxRule::Kind::copyOnWrite:
            // Sources are read from the tree as it was before bwrap began, so later rules
            // still bind the real folders below path, not their copies.
            args << QStringLiteral("--bind") << rule.source + QStringLiteral("/merged") << rule.path;
            break;
        }
    }
    // The program that scopes the child is started inside, wherever it is installed (a
    // home hidden whole hides ~/.local/bin too).
    for (const QString &file : SandboxScope::files())
        args << QStringLiteral("--ro-bind") << file << file;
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
    args << SandboxScope::command(program) << programArguments;
    return args;
}

SandboxCommand Sandbox::command(const SandboxRules &rules, const QString &program, const QStringList &programArguments,
                                const QMap<QString, QString> &environment, const QStringList &unset)
{
    QStringList args = arguments(rules);
    args.removeLast(); // the closing "--" follows the variables
    for (const QString &name : unset)
        args << QStringLiteral("--unsetenv") << name;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        args << QStringLiteral("--setenv") << it.key() << it.value();
    args << QStringLiteral("--") << SandboxScope::command(program) << programArguments;
    for (const SandboxRule &rule : rules) {
        if (rule.kind == SandboxRule::Kind::copyOnWrite)
            return {systemTool(QStringLiteral("unshare")),
                    overlayPrefix(rule.path, rule.source) + QStringList{executable()} + args};
    }
    return {executable(), args};
}

QStringList Sandbox::layerFolders(const QString &layerFolder)
{
    return {layerFolder + QStringLiteral("/upper"), layerFolder + QStringLiteral("/work"),
            layerFolder + QStringLiteral("/merged")};
}

bool Sandbox::copyOnWriteAvailable(const QString &lower, const QString &layerFolder)
{
    static std::mutex mutex;
    static QHash<QString, bool> answers;
    const QString key = lower + QLatin1Char('\n') + layerFolder;
    const std::lock_guard lock(mutex);
    if (const auto known = answers.constFind(key); known != answers.cend())
        return *known;
    bool available = false;
    const QString unshare = systemTool(QStringLiteral("unshare"));
    const QString probe = layerFolder + QStringLiteral("/.probe-") + QString::number(::getpid());
    if (!unshare.isEmpty() && !systemTool(QStringLiteral("mount")).isEmpty() && fitsMountOptions(lower)
        && fitsMountOptions(probe) && QFileInfo(lower).isDir()) {
        bool made = true;
        for (const QString &folder : layerFolders(probe))
            made = made && QDir().mkpath(folder);
        if (made) {
            QProcess run;
            run.setProcessChannelMode(QProcess::MergedChannels);
            // bwrap inside as well, as a worker runs it: some systems let unshare mount
            // the overlay and then refuse the nested namespace.
            run.start(unshare, overlayPrefix(lower, probe)
                                   << executable() << QStringLiteral("--unshare-user") << QStringLiteral("--uid")
                                   << QString::number(::getuid()) << QStringLiteral("--gid")
                                   << QString::number(::getgid()) << QStringLiteral("--dev-bind") << QStringLiteral("/")
                                   << QStringLiteral("/") << QStringLiteral("/bin/true"));
            if (run.waitForFinished(10000))
                available = run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
            else
                run.kill(), run.waitForFinished(1000);
        }
        removeTree(probe);
    }
    answers.insert(key, available);
    return available;
}

bool Sandbox::removeTree(const QString &path)
{
    const QFileInfo info(path);
    const QByteArray parent = QFile::encodeName(info.absolutePath());
    const int fd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    const bool removed = removeAt(fd, QFile::encodeName(info.fileName()).constData());
    ::close(fd);
    return removed;
}
