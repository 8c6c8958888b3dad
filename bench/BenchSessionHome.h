#pragma once
// For a bench that makes sessions in its own process: a throwaway HOME and config folder,
// set before anything reads a per-user path, and the offscreen platform unless one is
// named. Make it before the application object.

#include "Agent/Terminal/AgentTerminalView.h"
#include "ProductIdentity.h"

#include <QTemporaryDir>

struct BenchSessionHome
{
    QTemporaryDir home;

    BenchSessionHome()
    {
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    QString path() const { return home.path(); }

    // A development build (version 0.0.0-dev) traces every chunk to a file; a release
    // build does not, and the goals are a release build's. True when the trace was
    // switched off here. Call once the application object exists.
    static bool measureReleasePath()
    {
        const bool developmentBuild = ProductIdentity::isLocalDevBuild();
        if (developmentBuild)
            AgentTerminalView::setTraceHooks(TerminalTraceHooks{});
        return developmentBuild;
    }
};
