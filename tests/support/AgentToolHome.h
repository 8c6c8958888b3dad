#pragma once
// Runs the real Claude Code and Codex tools in tests, offline: finds the installed
// executables, and prepares for each run a private HOME in which the tool skips its
// first-run screens, trusts the project folder and talks to a loopback model server.

#include <QMap>
#include <QProcessEnvironment>
#include <QString>

namespace AgentToolHome {

struct Tools
{
    QString claude; // absolute paths; empty when unavailable
    QString codex;
    QString skipReason; // why the tools are unavailable; empty when they are there
    bool available() const { return skipReason.isEmpty(); }
};

// The tools from QRVN_TEST_AGENTS_BIN (set by make test), else from running
// scripts/install-test-agents.sh once per process with the real user's cache folder.
// QRVN_TEST_AGENTS_SKIP, when set, is the reason they could not be installed.
const Tools &installedTools();

struct Launch
{
    QString home;        // the tool's private HOME, inside the test's temporary home
    QString projectDir;  // canonical path of the folder the tool works in
    QProcessEnvironment environment; // complete: start the tool with exactly this
};

// Claude Code against baseUrl (a MessagesApiServer): onboarding done, the project
// trusted, the key approved, telemetry and non-essential traffic off. MCP tools are
// offered to the model directly (ENABLE_TOOL_SEARCH=false) so a script can call them
// without first calling ToolSearch.
Launch prepareClaude(const QString &projectDir, const QString &baseUrl,
                     const QString &apiKey = QStringLiteral("sk-ant-test-qrvn-0123456789abcdefghij"));

// Codex against baseUrl (a ResponsesApiServer) through a custom model provider, with the
// project trusted and the key in QRVN_TEST_CODEX_KEY. Its shared background server is
// off: on the first interactive start in a home, Codex installs it by copying its whole
// executable (315 MB) into ~/.codex/packages. A user pays that once; every test home
// would pay it again, and on a loaded machine it held the first request back for over a
// minute. A test that removes this configuration runs Codex as a user's first start does.
Launch prepareCodex(const QString &projectDir, const QString &baseUrl,
                    const QString &model = QStringLiteral("gpt-5-codex"),
                    const QString &apiKey = QStringLiteral("sk-test-qrvn-codex"));

// For Codex started by a session manager, which hands its child a fresh environment
// without the key's variable: the key goes into Codex's configuration instead.
bool keepCodexKeyInConfig(const Launch &launch, const QString &apiKey = QStringLiteral("sk-test-qrvn-codex"));

// Interactive Codex starts an app-server daemon of its home (it outlives the tool, in a
// session of its own); ends those of `home` and waits until they are gone.
void endCodexDaemons(const QString &home);

// For Claude Code started by a session manager, which hands its child only a fixed set of
// variables: the model server and the quiet settings go into the tool's settings file
// ("env"), and the result is the parent environment to give the manager.
QMap<QString, QString> claudeManagerEnvironment(const Launch &launch);

// The name Claude Code gives a project's folder under ~/.claude/projects/.
QString claudeProjectFolderName(const QString &projectDir);

}
