#pragma once
// What the user's running processes carry in their environment, read from /proc: how a
// fresh instance learns which agent sessions still run (their QRVN_SESSION_ID), whichever
// process of ours started them.

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

namespace ProcessScan {
// The values of the variable in every process of the current user that can be read.
QSet<QString> environmentValues(const QByteArray &name);

// A readable process of the current user: its command-line words and its environment
// ("NAME=value" entries) as it was started.
struct Process
{
    int pid = 0;
    QList<QByteArray> argv;
    QList<QByteArray> environment;
    // The variable's value; empty when it is not set.
    QByteArray variable(const QByteArray &name) const;
};
QList<Process> ownProcesses();

// The program file that an exe link of /proc ("/proc/self/exe", "/proc/<pid>/exe") names.
// A program whose file was replaced (an update, a rebuild) or removed while it runs is
// named with the kernel's " (deleted)" marker, which no file bears; the name without it
// is the path the program was started from. Empty when the link cannot be read.
QString executablePath(const QString &exeLink);
}
