#include "Agent/AgentDaemons.h"

#include "Platform/ProcessScan.h"
#include "Platform/PtyProcess.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

bool AgentDaemons::endsWithItsTab(const QList<QByteArray> &argv)
{
    // Codex runs as a native binary or through its node launcher; either way a word names
    // the codex executable and another asks for the app server.
    const bool codex = std::any_of(argv.cbegin(), argv.cend(), [](const QByteArray &word) {
        const QByteArray name = word.mid(word.lastIndexOf('/') + 1);
        return name == "codex" || name.startsWith("codex-") || name == "codex.js";
    });
    return codex && argv.contains(QByteArrayLiteral("app-server"));
}

int AgentDaemons::endOrphaned()
{
    // A helper inherits its tab's session id; so does every process of the tab itself,
    // and every process the helper starts (the node launcher starts the native binary):
    // those must not keep their own helper alive.
    const QByteArray idName = QByteArrayLiteral("QRVN_SESSION_ID");
    const QByteArray home = qgetenv("HOME");
    const QList<ProcessScan::Process> processes = ProcessScan::ownProcesses();
    QHash<int, QList<PtyProcess::ProcessStamp>> trees;
    QSet<int> underHelpers; // descendants of a helper, itself left out
    for (const ProcessScan::Process &process : processes) {
        if (process.variable(idName).isEmpty() || !endsWithItsTab(process.argv))
            continue;
        const QList<PtyProcess::ProcessStamp> tree = PtyProcess::processTree(process.pid);
        for (const PtyProcess::ProcessStamp &stamp : tree) {
            if (stamp.pid != process.pid)
                underHelpers.insert(stamp.pid);
        }
        trees.insert(process.pid, tree);
    }
    QSet<QByteArray> tabsAlive;
    QList<ProcessScan::Process> helpers;
    for (const ProcessScan::Process &process : processes) {
        const QByteArray id = process.variable(idName);
        if (id.isEmpty())
            continue;
        if (underHelpers.contains(process.pid))
            continue; // a helper's child, or a helper started by another: goes with its parent
        if (!trees.contains(process.pid))
            tabsAlive.insert(id);
        else if (process.variable(QByteArrayLiteral("HOME")) == home)
            helpers.append(process);
    }
    QList<PtyProcess::ProcessStamp> ending;
    int ended = 0;
    for (const ProcessScan::Process &helper : helpers) {
        const QList<PtyProcess::ProcessStamp> &tree = trees[helper.pid];
        if (tabsAlive.contains(helper.variable(idName)) || tree.isEmpty())
            continue;
        ending += tree;
        ++ended;
    }
    if (ending.isEmpty())
        return 0;
    PtyProcess::signalEach(ending, SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    PtyProcess::signalEach(ending, SIGKILL);
    return ended;
}
