#pragma once
// A terminal tab of a project window on the X server, for the X tests that drive a shell
// and the programs run in it; and the environment of a tab that is a plain shell.

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "XHarness.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QtTest>

#include <optional>

namespace XTerminalTab {
// The environment of a tab with no tmux: a tmux on PATH that fails, so the tab is a plain shell.
inline std::optional<QProcessEnvironment> withoutTmux(const QString &binName)
{
    const QString bin = TestHome::makeDir(binName);
    QFile tmux(bin + QStringLiteral("/tmux"));
    if (!tmux.open(QIODevice::WriteOnly))
        return std::nullopt;
    tmux.write("#!/bin/sh\nexit 1\n");
    tmux.close();
    tmux.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    return environment;
}

struct Tab
{
    QRVNWindowController controller;
    SessionManager *manager = nullptr;
    AgentTerminalView *view = nullptr;
    AgentTerminalWidget *widget = nullptr;
    QPoint centre;

    bool open(const QString &folder, const QProcessEnvironment &environment)
    {
        manager = controller.sessionManager();
        manager->setProjectDir(folder);
        SessionManager::Environment env;
        for (const QString &key : environment.keys())
            env.insert(key, environment.value(key));
        manager->setParentEnvironment(env);
        controller.terminalPane()->openTerminalTab();
        if (manager->sessions().size() != 1)
            return false;
        Session *session = manager->sessions().first();
        view = session->terminalView();
        QWidget *window = controller.window();
        window->resize(1000, 640);
        window->move(40, 40);
        window->show();
        if (!QTest::qWaitFor([&] { return controller.terminalPane()->terminalWidget(session->id()) != nullptr; }, 10000))
            return false;
        widget = controller.terminalPane()->terminalWidget(session->id());
        if (!XHarness::focus(*window))
            return false;
        widget->setFocus();
        QTest::qWait(300);
        centre = widget->viewport()->mapToGlobal(widget->viewport()->rect().center());
        return true;
    }
};
}
