#pragma once
// The environment every local session starts with: a fresh one, not the application's
// own, holding the terminal's identity, the owner's PATH with the tool folders added, the
// owner's identity and locale, the desktop's sockets, and the session's own variables.

#include "SessionRole.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace SessionEnvironment {
using Environment = QMap<QString, QString>;

// The application's own process environment as a map.
Environment processEnvironment();
// The login shell that runs every session's command line.
QString resolveShellPath(const Environment &parentEnv);
Environment childEnvironment(const Environment &parentEnv, const QString &shell);
// childEnvironment plus QRVN_SESSION_ID, QRVN_AGENT_NAME, QRVN_AGENT, QRVN_WORKTREE (in a
// worktree), QRVN_ORCHESTRATOR (crown) and QRVN_DUTY (duty watcher).
Environment sessionEnvironment(const Environment &parentEnv, const QString &shell, const QUuid &sessionID,
                               const QString &name, const QString &agentID,
                               const std::optional<QString> &worktreePath, SessionRole role);
// For a login shell that does not speak POSIX sh: the PATH it reports after its start-up
// files, with the tool folders childEnvironment adds, replaces env's (kept when the shell
// gives none). A POSIX shell makes its own PATH when it runs the command line.
void adoptLoginPath(Environment &env, const QString &shell);
// The folder of the agent's resolved executable at the end of env's PATH, when it is an
// absolute path whose folder PATH lacks: a tool installed under a version manager (nvm
// and the like) starts through an interpreter beside it ("#!/usr/bin/env node"), in a
// folder that only the owner's interactive start-up files put on PATH, and the tab's
// login shell is not interactive.
void addExecutableFolder(Environment &env, const QString &executable);
// "KEY=value" entries for the process start.
QStringList toList(const Environment &env);
}
