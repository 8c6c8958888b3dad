/*
 * Lists /proc afresh for every scan and keeps nothing between calls. ownProcesses() gathers the
 * user's processes, and environmentValues() filters their environments by name; executablePath()
 * stands apart and only resolves a link.
 */
#include "ProcessScan.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {
QList<QByteArray> words(QFile &file)
{
    QList<QByteArray> list = file.readAll().split('\0');
    // Each word ends in a NUL, so "ls\0-l\0" splits into "ls", "-l" and an empty piece, dropped
    // here.
    while (!list.isEmpty() && list.last().isEmpty())
        list.removeLast();
    return list;
}
}

QList<ProcessScan::Process> ProcessScan::ownProcesses()
{
    QList<Process> processes;
    const uid_t uid = ::getuid();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool numeric = false;
        const int number = pid.toInt(&numeric);
        if (!numeric)
            continue;
        struct stat st;
        const QByteArray dir = QFile::encodeName(QStringLiteral("/proc/") + pid);
        // A process can end after the listing; its failed stat skips it without ending the scan.
        if (::stat(dir.constData(), &st) != 0 || st.st_uid != uid)
            continue;
        QFile environ(QStringLiteral("/proc/") + pid + QStringLiteral("/environ"));
        if (!environ.open(QIODevice::ReadOnly))
            continue; // gone meanwhile, or not readable
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        processes.append(Process{number, words(cmdline), words(environ)});
    }
    return processes;
}

QByteArray ProcessScan::Process::variable(const QByteArray &name) const
{
    // With the '=' included, "PATH" cannot match "PATHEXT=x".
    const QByteArray prefix = name + '=';
    for (const QByteArray &entry : environment) {
        if (entry.startsWith(prefix))
            return entry.mid(prefix.size());
    }
    return QByteArray();
}

QSet<QString> ProcessScan::environmentValues(const QByteArray &name)
{
    QSet<QString> values;
    const QByteArray prefix = name + '=';
    for (const Process &process : ownProcesses()) {
        for (const QByteArray &entry : process.environment) {
            // An entry "NAME=" adds an empty string; repeated values merge in the set.
            if (entry.startsWith(prefix))
                values.insert(QString::fromUtf8(entry.mid(prefix.size())));
        }
    }
    return values;
}

QString ProcessScan::executablePath(const QString &exeLink)
{
    QString target = QFile::symLinkTarget(exeLink);
    // The marker is ten characters with its leading blank: "/opt/app (deleted)" becomes
    // "/opt/app".
    if (target.endsWith(QLatin1String(" (deleted)")))
        target.chop(10);
    return target;
}
