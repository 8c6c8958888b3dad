#pragma once
// A shown window of a host project on this computer's host with one shell made from the
// window's own new-terminal action, mirrored, streaming and clicked into: where the X
// tests of host windows type with real key presses.

#include "XHarness.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "Session.h"
#include "SessionManager.h"

#include <QTest>

struct HostShellWindow
{
    QRVNWindowController controller;
    HostProjectLink *link = nullptr;
    Session *shell = nullptr;
    AgentTerminalWidget *terminal = nullptr;

    // Empty when the shell is ready for keys, else the step that did not come.
    QString open(const QString &project, const QSize &size)
    {
        QWidget *window = controller.window();
        window->resize(size);
        window->show();
        if (!XHarness::focus(*window))
            return QStringLiteral("the window took no focus");
        controller.openRemoteProject(RemoteProject{RemoteHost::localHostID(), project},
                                     QStringLiteral("This computer (host mode)"));
        link = controller.sessionManager()->hostLink();
        if (!QTest::qWaitFor([this] { return link->synced(); }, 15000))
            return QStringLiteral("the link did not sync");
        controller.terminalPane()->openTerminalTab();
        if (!QTest::qWaitFor([this] { return controller.sessionManager()->sessions().size() == 1; }, 15000))
            return QStringLiteral("no shell was mirrored");
        shell = controller.sessionManager()->sessions().first();
        if (!QTest::qWaitFor([this] { return link->attached().contains(shell->id()); }, 10000))
            return QStringLiteral("the shell was not attached");
        // Keys typed before the shell shows its prompt are echoed by the terminal ahead of
        // it, and the command line the test then looks for is broken across the prompt.
        if (!QTest::qWaitFor([this] { return !shell->terminalView()->currentScreenText().trimmed().isEmpty(); }, 30000))
            return QStringLiteral("the shell showed no prompt");
        terminal = controller.terminalPane()->terminalWidget(shell->id());
        if (!terminal || !terminal->isVisible())
            return QStringLiteral("the shell's terminal is not shown");
        if (!XHarness::click(terminal->mapToGlobal(terminal->rect().center())))
            return QStringLiteral("the terminal could not be clicked");
        return {};
    }
};
