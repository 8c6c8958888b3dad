/*
 * Each search walks /proc afresh and keeps the pids that pass its test on command line,
 * environment or executable. They share one scan, which drops processes that have ended or are
 * zombies. A result is a snapshot: processes may start or end while the scan runs, so a returned
 * pid can already be gone.
 */
#include "ProcessScan.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <algorithm>
#include <functional>

namespace {
QByteArray readAll(const QString &path)
{
    // A file that can't be opened, as when the process has just ended, reads as empty rather than
    // as an error.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The fields after "pid (name) " of /proc/<pid>/stat (the name may hold spaces), or none.
QList<QByteArray> statFields(int pid)
{
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    // The last ')' ends the name, which may hold brackets itself: "7 (a) b) S 1 7" gives "S", "1",
    // "7".
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0 || close + 2 >= stat.size())
        return {};
    return stat.mid(close + 2).split(' ');
}

QList<int> living(const std::function<bool(int pid)> &wanted)
{
    QList<int> found;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const int pid = name.toInt(&numeric);
        if (!numeric || !wanted(pid))
            continue;
        if (ProcessScan::isAlive(pid))
            found << pid;
    }
    return found;
}
}

QList<int> ProcessScan::withCommandLine(const QList<QByteArray> &argv)
{
    // The kernel ends every argument with a NUL, the last one too, so {"sleep", "60"} is compared
    // as sleep, NUL, 60, NUL.
    const QByteArray wanted = argv.join('\0') + '\0';
    return living([&wanted](int pid) { return readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)) == wanted; });
}

QByteArray ProcessScan::sessionEntry(const QUuid &sessionID)
{
    return "QRVN_SESSION_ID=" + sessionID.toString(QUuid::WithoutBraces).toUpper().toLatin1();
}

QList<int> ProcessScan::withEnvironmentEntry(const QByteArray &entry)
{
    return living([&entry](int pid) {
        return readAll(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0').contains(entry);
    });
}

QList<int> ProcessScan::withExecutableUnder(const QString &folder)
{
    // The closing slash keeps /tmp/ab out of a search for /tmp/a.
    const QString prefix = QDir::cleanPath(folder) + QLatin1Char('/');
    return living([&prefix](int pid) {
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        // The exe link names the resolved file, so a program started through a symlink in the
        // folder may show the folder only in its first word.
        const QByteArray argv0 = readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0').value(0);
        return exe.startsWith(prefix) || QString::fromLocal8Bit(argv0).startsWith(prefix);
    });
}

QList<int> ProcessScan::withEnvironmentPrefix(const QByteArray &prefix)
{
    return living([&prefix](int pid) {
        const QList<QByteArray> entries = readAll(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0');
        return std::any_of(entries.cbegin(), entries.cend(),
                           [&prefix](const QByteArray &entry) { return entry.startsWith(prefix); });
    });
}

bool ProcessScan::isAlive(int pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return !fields.isEmpty() && !fields.first().startsWith('Z') && !fields.first().startsWith('X');
}

QList<int> ProcessScan::descendantsOf(int root)
{
    QMap<int, QList<int>> children;
    const QList<int> all = living([](int) { return true; });
    for (const int pid : all) {
        const QList<QByteArray> fields = statFields(pid);
        // Field 0 is the state, field 1 the parent's pid; a process that ended since the scan has
        // no fields.
        if (fields.size() > 1)
            children[fields.at(1).toInt()] << pid;
    }
    QList<int> found;
    // Breadth first and without root itself: 10 with children 11 and 12, and 13 below 11, gives
    // 11, 12, 13.
    QList<int> queue{root};
    while (!queue.isEmpty()) {
        for (const int child : children.value(queue.takeFirst())) {
            found << child;
            queue << child;
        }
    }
    return found;
}
