/*
 * Turns launch, resume and orchestration requests into arguments for the grok command line, and
 * keeps what has no flag in TOML fragments of the session's private home. The order of calls
 * matters: crownBridgeArgs and turnFinishArgs write fragments, and launchEnvironment then builds
 * the home from whatever is there, so a fragment added later misses that launch.
 * discardSessionScratch ends the cycle. Efforts, models and conversation ids first pass an
 * accepting check, and a refused value yields no command or arguments at all.
 */
#include "Agent/Providers/GrokProvider.h"

#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/GrokStateMonitor.h"
#include "Agent/Watchers/GrokEventWatcher.h"
#include "Agent/Providers/CrownScratch.h"
#include "Agent/Providers/CrownSpec.h"
#include "Agent/Providers/GrokHome.h"
#include "Agent/Providers/GrokSessionStore.h"
#include "Agent/Providers/InstallCommand.h"
#include "Agent/Providers/TOMLLiteral.h"
#include "Diagnostics/Diag.h"
#include "Orchestration/GrokTranscriptReader.h"
#include "Platform/UserHome.h"
#include "ShellQuote.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QColor GrokProvider::accentColor() const
{
    return QColor(175, 82, 222);
}

std::optional<QString> GrokProvider::effortCommand(const QString &effort) const
{
    if (const std::optional<QString> word = acceptedEffort(effort))
        return QStringLiteral("/effort ") + *word;
    return std::nullopt;
}

QString GrokProvider::resolveLaunchCommand(const QString &augmentedPath) const
{
    const QString home = UserHome::path();
    return AgentBinaryResolver::resolveCommand(
        m_id, QStringLiteral("grok"), augmentedPath,
        {home + QStringLiteral("/.local/bin/grok"), home + QStringLiteral("/.grok/bin/grok")});
}

AgentProvider::Environment GrokProvider::launchEnvironment(const QUuid &sessionID) const
{
    // An absent home means either no fragments or a failed build, and the empty result does not
    // tell the caller which; only the diagnostics event does.
    if (const std::optional<QString> home = GrokHome::prepare(sessionID))
        return {{QStringLiteral("GROK_HOME"), *home}};
    return {};
}

QStringList GrokProvider::resumeArguments(const QString &conversationID) const
{
    // A refused id drops the flag as well, so "--resume" never stands without its value.
    const std::optional<QString> id = acceptedConversationID(conversationID, QStringLiteral("resume"));
    if (!id)
        return {};
    return {QStringLiteral("--resume"), *id};
}

QStringList GrokProvider::sandboxWritableHomeSubpaths() const
{
    // Writes that go through the private home's links land in the owner's folder, so that folder
    // has to be writable inside the sandbox.
    return {QStringLiteral(".grok")};
}

QStringList GrokProvider::sandboxTranscriptFolders(const QString &home, const QString &workingDirectory) const
{
    // The private GROK_HOME links "sessions" back to the owner's folder.
    return foldersNamedAfter(home + QStringLiteral("/.grok/sessions/"), workingDirectory,
                             &GrokSessionStore::projectFolderName);
}

QStringList GrokProvider::startupFailureMarkers() const
{
    return {QStringLiteral("Session creation failed"), QStringLiteral("Couldn't create session"),
            QStringLiteral("FS_PERMISSION_DENIED")};
}

std::optional<QString> GrokProvider::lastAssistantText(const QString &workingDirectory,
                                                      const QString &logRoot) const
{
    // An empty root is passed on as "none given" rather than as an empty path.
    return GrokTranscriptReader::lastAssistantText(
        workingDirectory, logRoot.isEmpty() ? std::nullopt : std::optional<QString>(logRoot));
}

QString GrokProvider::mcpFragment(const CrownSpec &spec)
{
    // The server name enters the table header unquoted, so it must be a bare TOML key: "crown"
    // gives [mcp_servers.crown], while a dot in it would open a nested table. The keys of
    // bridgeEnv are written bare too; only values go through TOMLLiteral.
    QString text = QStringLiteral("[mcp_servers.") + spec.serverName + QStringLiteral("]\n");
    text += QStringLiteral("command = ") + TOMLLiteral::string(spec.bridgeCommand) + QLatin1Char('\n');
    text += QStringLiteral("args = ") + TOMLLiteral::array(spec.bridgeArgs) + QLatin1Char('\n');
    text += QStringLiteral("startup_timeout_sec = 30\n\n");
    // The env table has to come last: in TOML a key belongs to the nearest header above it, so a
    // "command" written below this line would become an environment variable.
    text += QStringLiteral("[mcp_servers.") + spec.serverName + QStringLiteral(".env]\n");
    for (auto it = spec.bridgeEnv.cbegin(); it != spec.bridgeEnv.cend(); ++it) // sorted by key
        text += it.key() + QStringLiteral(" = ") + TOMLLiteral::string(it.value()) + QLatin1Char('\n');
    return text;
}

QString GrokProvider::turnFinishFragment(const QString &turnEventFile)
{
    // The hook signals a finished turn by touching the file. Discarding the error text and ending
    // with "exit 0" keeps a failed touch from showing up as a failed hook.
    return GrokHome::hookBlock(QStringLiteral("Stop"),
                               QStringLiteral("touch ") + ShellQuote::word(turnEventFile)
                                   + QStringLiteral(" 2>/dev/null; exit 0"),
                               std::nullopt, 10);
}

std::optional<QStringList> GrokProvider::crownBridgeArgs(const CrownSpec &spec) const
{
    if (!GrokHome::addFragment(spec.sessionID, QStringLiteral("10-mcp"), mcpFragment(spec))) {
        Diag::log(DiagLevel::error, QStringLiteral("mcp_config_write_failed"),
                  QStringLiteral("Orchestration"), QStringLiteral("could not write the grok mcp fragment"),
                  {{QStringLiteral("session"), spec.sessionID.toString(QUuid::WithoutBraces).toUpper()}});
        // Absent reports the failure, whereas the empty list below means success with nothing to
        // add to the command line.
        return std::nullopt;
    }
    return QStringList{};
}

QStringList GrokProvider::crownToolApprovalArgs(const CrownSpec &spec) const
{
    QStringList args;
    // Each tool adds two arguments: server "crown" with tool "spawn" gives "--allow" and
    // "crown__spawn". The prefix must stay the same server name that mcpFragment writes, or the
    // permission matches no tool.
    for (const QString &tool : spec.toolNames)
        args << QStringLiteral("--allow") << spec.serverName + QStringLiteral("__") + tool;
    return args;
}

QStringList GrokProvider::turnFinishArgs(const QString &turnEventFile, const QUuid &sessionID) const
{
    // A worker whose hook could not be written still runs; its turns go unannounced.
    GrokHome::addFragment(sessionID, QStringLiteral("20-turn-finish"), turnFinishFragment(turnEventFile));
    return {};
}

QStringList GrokProvider::appendSystemPromptArgs(const QString &prompt) const
{
    return {QStringLiteral("--rules"), prompt};
}

QStringList GrokProvider::crownNoSubagentArgs() const
{
    return {QStringLiteral("--no-subagents")};
}

QStringList GrokProvider::reasoningEffortArgs(const QString &effort) const
{
    if (const std::optional<QString> word = acceptedEffort(effort))
        return {QStringLiteral("--reasoning-effort"), *word};
    return {};
}

QStringList GrokProvider::autonomyArgs(bool sandboxed) const
{
    return permissionModeArgs(sandboxed);
}

QStringList GrokProvider::modelLaunchArgs(const QString &model) const
{
    if (const std::optional<QString> word = acceptedModel(model))
        return {QStringLiteral("--model"), *word};
    return {};
}

AgentProvider::TierMap GrokProvider::tierEfforts() const
{
    return lowMediumHighEfforts();
}

std::unique_ptr<AgentStateMonitor> GrokProvider::makeStateMonitor(const QUuid &sessionID) const
{
    return std::make_unique<GrokStateMonitor>(sessionID);
}

std::unique_ptr<UsageWatching> GrokProvider::makeUsageWatcher(const QString &, const QUuid &sessionID,
                                                              const std::optional<QString> &,
                                                              const std::optional<QString> &,
                                                              std::function<void(const UsageSnapshot &)>) const
{
    // The update callback is dropped here, so no usage snapshot reaches the caller through it.
    return std::make_unique<GrokEventWatcher>(sessionID);
}

void GrokProvider::discardSessionScratch(const QUuid &sessionID) const
{
    GrokHome::discard(sessionID);
    // The state log is scratch of its own outside the private home, so discarding the home does
    // not remove it.
    CrownScratch::remove(QStringLiteral("grok-state"), sessionID, QStringLiteral("log"));
}

bool GrokProvider::isLoggedIn() const
{
    const QFileInfo auth(GrokHome::ownerHome() + QStringLiteral("/auth.json"));
    // The file decides whenever it exists: an empty auth.json counts as logged out even with
    // XAI_API_KEY set. The key is consulted only when there is no file, and the file's content is
    // not examined.
    if (auth.exists())
        return auth.size() > 0;
    return !qEnvironmentVariable("XAI_API_KEY").isEmpty();
}

bool GrokProvider::hasResumableLog(const QString &conversationID,
                                   const std::optional<QString> &transcriptPath,
                                   const QString &workingDirectory, const QString &logRoot) const
{
    // A known transcript that still exists settles the question without looking at the
    // conversation id; a stale path falls through to the folder search.
    if (transcriptPath && !transcriptPath->isEmpty() && QFileInfo::exists(*transcriptPath))
        return true;
    // For the working directory "/srv/app" this is logRoot plus "/%2Fsrv%2Fapp".
    const QString folder =
        logRoot + QLatin1Char('/') + GrokSessionStore::projectFolderName(workingDirectory);
    if (!QFileInfo(folder).isDir())
        return false;
    return GrokSessionStore::containsSession(conversationID, folder);
}

QString GrokProvider::installCommand() const
{
    // The vendor's script is written for bash ([[ ]], =~); Debian's sh is dash.
    return InstallCommand::fetchAndRun(QStringLiteral("https://x.ai/cli/install.sh"),
                                       QStringLiteral("bash"));
}

QString GrokProvider::sessionLogRoot() const
{
    // The owner's folder, not the private one: the private home goes away with its session, while
    // the logs must outlast it to be resumed.
    return GrokHome::ownerHome() + QStringLiteral("/sessions");
}
