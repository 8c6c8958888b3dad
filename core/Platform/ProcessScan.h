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
}
