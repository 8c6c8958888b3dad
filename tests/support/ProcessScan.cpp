#include "ProcessScan.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <functional>

namespace {
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<int> living(const std::function<bool(int pid)> &wanted)
{
    QList<int> found;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const int pid = name.toInt(&numeric);
        if (!numeric || !wanted(pid))
            continue;
        const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0 || close + 2 >= stat.size())
            continue;
        const char state = stat.at(close + 2);
        if (state != 'Z' && state != 'X')
            found << pid;
    }
    return found;
}
}

QList<int> ProcessScan::withCommandLine(const QList<QByteArray> &argv)
{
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
    const QString prefix = QDir::cleanPath(folder) + QLatin1Char('/');
    return living([&prefix](int pid) {
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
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
