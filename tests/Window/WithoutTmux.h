#pragma once
// Terminal tabs of one folder attach to the folder's tmux session when tmux is installed,
// and would then be one shell that outlives the test; a tmux that fails gives each tab a
// shell of its own.

#include "SessionManager.h"
#include "TestHome.h"

#include <QFile>
#include <QProcessEnvironment>

inline void withoutTmux(SessionManager &manager)
{
    const QString bin = TestHome::makeDir(QStringLiteral("no-tmux-bin"));
    QFile tmux(bin + QStringLiteral("/tmux"));
    if (tmux.open(QIODevice::WriteOnly)) {
        tmux.write("#!/bin/sh\nexit 1\n");
        tmux.close();
        tmux.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    SessionManager::Environment environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &key : system.keys())
        environment.insert(key, system.value(key));
    environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + system.value(QStringLiteral("PATH")));
    manager.setParentEnvironment(environment);
}
