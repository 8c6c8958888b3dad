#pragma once
// What a fake agent's tab shows and what its processes are doing, for a wait on its first
// line that failed: it tells a process that never ran or hangs from output that never
// reached the screen.

#include "ProcessScan.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Session.h"

#include <QFile>
#include <QString>
#include <QUuid>

inline QString fakeAgentReport(Session *session)
{
    AgentTerminalView *view = session->terminalView();
    if (!view)
        return QStringLiteral("the session has no terminal");
    QString report = QStringLiteral("process running: %1; screen:\n%2\nthe session's processes (wait channel, stat):")
                         .arg(view->isProcessRunning() ? QStringLiteral("yes") : QStringLiteral("no"),
                              view->currentScreenText());
    for (const int pid : ProcessScan::withEnvironmentEntry(ProcessScan::sessionEntry(session->id()))) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile wchan(QStringLiteral("/proc/%1/wchan").arg(pid));
        const QByteArray line = stat.open(QIODevice::ReadOnly) ? stat.readAll().trimmed() : QByteArray("gone");
        const QByteArray channel = wchan.open(QIODevice::ReadOnly) ? wchan.readAll() : QByteArray();
        report += QStringLiteral("\n  [%1] %2").arg(QString::fromLatin1(channel), QString::fromLatin1(line.left(160)));
    }
    return report;
}
