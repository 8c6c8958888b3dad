#include "LaunchHousekeeping.h"

#include "Agent/AgentDaemons.h"
#include "Agent/Providers/CrownScratch.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/TerminalTrace.h"
#include "Platform/AtomicFile.h"
#include "Platform/ProcessScan.h"
#include "Platform/RuntimeDir.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
QString executableOf(const QString &pid)
{
    // A rebuilt program still runs from its old, now unlinked, file.
    return ProcessScan::executablePath(QStringLiteral("/proc/") + pid + QStringLiteral("/exe"));
}

// A process of ours in the middle of starting has bound its socket but not yet listens.
bool isLiveProcessOfOurs(const QString &pid)
{
    if (::kill(pid_t(pid.toLongLong()), 0) != 0)
        return false;
    const QString mine = executableOf(QStringLiteral("self"));
    return !mine.isEmpty() && executableOf(pid) == mine;
}

bool refusesConnection(const QByteArray &path)
{
    sockaddr_un address{};
    if (size_t(path.size()) >= sizeof address.sun_path)
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // A full backlog (EAGAIN) means a listener that is busy, not gone.
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
                         && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}
} // namespace

void LaunchHousekeeping::start()
{
    // The folders may hold many large files.
    std::thread([] { run(); }).detach();
}

void LaunchHousekeeping::run()
{
    PTYTrace::pruneOldLogs(QDateTime::currentDateTimeUtc(), 3 * 24 * 3600.0);

    // Everything in the configuration folder is ours; the defaults file sits beside other
    // programs' files, so only its own temporaries are matched there.
    int removed = AtomicFile::removeStaleTemporaries(ProductIdentity::current().configDirPath(),
                                                     AtomicFile::staleTemporaryAgeSeconds, std::nullopt, 2);
    const QFileInfo defaultsFile(UserDefaults::standard().filePath());
    removed += AtomicFile::removeStaleTemporaries(defaultsFile.path(), AtomicFile::staleTemporaryAgeSeconds,
                                                  defaultsFile.fileName());

    // Helper servers of tabs that a crashed run never closed; they carry their tab's id,
    // so they go before the ids still running are counted.
    const int daemons = AgentDaemons::endOrphaned();

    // A crashed run never discarded its sessions' scratch files, which hold the control
    // token. Sessions still running (in host mode, another instance or as survivors)
    // carry their id in their environment; every other session's files go.
    QSet<QUuid> live;
    for (const QString &value : ProcessScan::environmentValues("QRVN_SESSION_ID")) {
        const QUuid id = QUuid::fromString(value);
        if (!id.isNull())
            live.insert(id);
    }
    const int scratch = CrownScratch::discardStale(live);
    // Every killed instance leaves its control socket; bridges would keep probing them.
    const std::optional<QString> runtime = RuntimeDir::path();
    const int sockets = runtime ? removeDeadSockets(*runtime) : 0;
    if (removed > 0 || scratch > 0 || sockets > 0 || daemons > 0)
        Diag::log(DiagLevel::info, QStringLiteral("stale_files_removed"), QStringLiteral("App"),
                  QStringLiteral("files left by an interrupted run were removed"),
                  {{QStringLiteral("temporary"), QString::number(removed)},
                   {QStringLiteral("scratch"), QString::number(scratch)},
                   {QStringLiteral("sockets"), QString::number(sockets)},
                   {QStringLiteral("daemons"), QString::number(daemons)}});
}

int LaunchHousekeeping::removeDeadSockets(const QString &folder)
{
    static const QRegularExpression pattern(QStringLiteral("^orchestrator-(?:host-)?([0-9]{1,10})\\.sock$"));
    const QString self = QString::number(::getpid());
    int removed = 0;
    const QStringList names = QDir(folder).entryList(QDir::System | QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch() || match.captured(1) == self)
            continue;
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
            continue;
        if (isLiveProcessOfOurs(match.captured(1)) || !refusesConnection(path))
            continue;
        if (::unlink(path.constData()) == 0)
            ++removed;
    }
    return removed;
}

std::optional<QString> LaunchHousekeeping::takeSettingsDamageNotice(UserDefaults &defaults)
{
    const QString key = QLatin1String(UserDefaults::keptAsideKey);
    const std::optional<QString> aside = defaults.stringValue(key);
    if (!aside)
        return std::nullopt;
    defaults.remove(key);
    return QStringLiteral("Your settings file could not be read, so every setting was reset to its default. "
                          "The damaged file was kept at %1.")
        .arg(*aside);
}
