// Process entry: one executable, several process modes chosen by the first word.

#include "Diagnostics/QRVNCrashReporter.h"
#include "Host/HostAttach.h"
#include "Host/HostModeApp.h"
#include "Host/HostStop.h"
#include "ModeDispatch.h"
#include "Orchestration/MCPBridge.h"
#include "Platform/ModuleLoader.h"
#include "Platform/Relaunch.h"
#include "Updates/QRVNRollbackCLI.h"
#include "Updates/QRVNUpdater.h"

#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    // First, in every mode: a write to a closed pipe or socket must fail with EPIPE
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    QStringList cliArgs;
    for (int i = 1; i < argc; ++i)
        cliArgs << QString::fromLocal8Bit(argv[i]);

    // A question about the program needs no display: answered before Qt looks for one.
    if (const std::optional<QString> answer = ModeDispatch::printedAnswer(cliArgs, QRVNUpdater::currentVersion())) {
        std::fputs(answer->toLocal8Bit().constData(), stdout);
        return 0;
    }
    const ModeChoice choice = ModeDispatch::choose(cliArgs);
    // The long-lived modes leave a report when they die of a fatal signal; installed
    // before anything else runs, so a crash in start-up is caught too.
    if (choice.mode == ProcessMode::windowedApp || choice.mode == ProcessMode::host)
        QRVNCrashReporter::installSignalReports();
    switch (choice.mode) {
    case ProcessMode::mcpBridge:
        MCPBridge::run(choice.arguments);
        return 0;
    case ProcessMode::host:
        HostModeApp::run(choice.arguments);
    case ProcessMode::hostStop:
        HostStop::run(choice.arguments);
    case ProcessMode::hostAttach:
        HostAttach::run(choice.arguments);
    case ProcessMode::rollback:
        QRVNRollbackCLI::run(choice.arguments);
    case ProcessMode::windowedApp:
        break;
    }

    // Window placement, activation and key positions are proven on X; Wayland stays
    // possible when it is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt takes its own options out of argv; an update's relaunch gets the words as given.
    std::vector<QByteArray> words(argv, argv + argc);
    // The windows are a module of their own (app/WindowMain.cpp): the modes above never
    // load Qt's GUI libraries.
    QString why;
    const auto runWindows = ModuleLoader::entryAs<int (*)(int *, char **)>(ModuleLoader::Module::window,
                                                                            "qrvn_window_run", &why);
    if (!runWindows) {
        std::fprintf(stderr, "quorvane: cannot open windows: %s\n", why.toLocal8Bit().constData());
        return 1;
    }
    runWindows(&argc, argv);
    // An installed update starts in place of this process, once everything above has shut down.
    std::vector<char *> relaunchArgv;
    for (QByteArray &word : words)
        relaunchArgv.push_back(word.data());
    relaunchArgv.push_back(nullptr);
    Relaunch::execIfRequested(relaunchArgv.data());
    return 0;
}
