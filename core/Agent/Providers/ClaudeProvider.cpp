/*
 * Describes Claude Code to the rest of the system, largely by turning requests into its
 * command-line options and handing the real work to helpers. Conversation ids, model words and
 * effort words pass the base class's accepted functions first, and a refused one drops its option
 * as well. Each "--settings" value comes from settingsDocument, so the status line is in all of
 * them. crownBridgeArgs leaves a file on disk for the session, which discardSessionScratch later
 * removes.
 */
#include "Agent/Providers/ClaudeProvider.h"

#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Limits/AgentLimitsService.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Providers/ClaudeLaunchSettings.h"
#include "Agent/Providers/ClaudeLiveSessionProbe.h"
#include "Agent/Limits/ClaudeLimitsService.h"
#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Agent/Watchers/SessionJSONLWatcher.h"
#include "Agent/Providers/CrownScratch.h"
#include "Agent/Terminal/ClaudeStateMonitor.h"
#include "Agent/Providers/CrownSpec.h"
#include "Agent/Providers/InstallCommand.h"
#include "Diagnostics/Diag.h"
#include "Orchestration/ClaudeTranscriptReader.h"
#include "Platform/UserHome.h"
#include "ShellQuote.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// The settings document every Claude Code session carries: project MCP servers on, the
// relay as status line and, for a worker, the Stop hook.
QString settingsDocument(const std::optional<QString> &stopHookTouching)
{
    // The relay path is quoted here because json() uses the status-line command as given. The
    // hook's file goes in unquoted, since json() quotes it itself; quoting it here too would make
    // touch hit a file with quotes in its name.
    return ClaudeLaunchSettings::json(true, stopHookTouching,
                                      ShellQuote::word(ClaudeStatusLine::relayPath()));
}

// discardSessionScratch repeats the same "mcp" and "json" parts to delete this file. Change them
// together, or the file stays behind.
QString mcpConfigPath(const QUuid &sessionID)
{
    return CrownScratch::path(QStringLiteral("mcp"), sessionID, QStringLiteral("json"));
}
}

QColor ClaudeProvider::accentColor() const
{
    return QColor(255, 149, 0);
}

// An accepted "high" becomes "/effort high"; a refused word gives nothing to type, not a bare
// "/effort".
std::optional<QString> ClaudeProvider::effortCommand(const QString &effort) const
{
    if (const std::optional<QString> word = acceptedEffort(effort))
        return QStringLiteral("/effort ") + *word;
    return std::nullopt;
}

// The live-session probe names the same extra location. Keep the two alike, so that the tool asked
// about running conversations is the one that gets launched.
QString ClaudeProvider::resolveLaunchCommand(const QString &augmentedPath) const
{
    return AgentBinaryResolver::resolveCommand(
        m_id, QStringLiteral("claude"), augmentedPath,
        {UserHome::path() + QStringLiteral("/.claude/local/claude")});
}

AgentProvider::Environment ClaudeProvider::launchEnvironment(const QUuid &sessionID) const
{
    return ClaudeStatusLine::launchEnvironment(sessionID);
}

AgentProvider::Environment ClaudeProvider::sandboxEnvironment() const
{
    // Claude Code refuses bypassPermissions when run as root unless it is told that it
    // runs in a sandbox; our bubblewrap confinement is one.
    return {{QStringLiteral("IS_SANDBOX"), QStringLiteral("1")}};
}

// The option and its value stand or fall together: "--resume" without an id would open Claude
// Code's own picker.
QStringList ClaudeProvider::resumeArguments(const QString &conversationID) const
{
    const std::optional<QString> id = acceptedConversationID(conversationID, QStringLiteral("resume"));
    if (!id)
        return {};
    return {QStringLiteral("--resume"), *id};
}

// For an id that no conversation has yet; an existing one is continued through resumeArguments.
QStringList ClaudeProvider::newConversationArguments(const QString &conversationID) const
{
    const std::optional<QString> id = acceptedConversationID(conversationID, QStringLiteral("new"));
    if (!id)
        return {};
    return {QStringLiteral("--session-id"), *id};
}

std::optional<QSet<QString>> ClaudeProvider::liveSessionIDs() const
{
    // The two seconds limit the tool's own run. Finding the executable comes before that and can
    // add a wait of its own the first time.
    return ClaudeLiveSessionProbe::liveSessionIDs(2.0);
}

QStringList ClaudeProvider::attachArguments() const
{
    // Opens Claude Code's list of agents, where the owner picks the conversation. A non-empty list
    // here is also what makes launchPlan ask the live-session probe.
    return {QStringLiteral("agents")};
}

QStringList ClaudeProvider::sandboxWritableHomeSubpaths() const
{
    return {QStringLiteral(".claude")};
}

QStringList ClaudeProvider::sandboxWritableHomeFiles() const
{
    return {QStringLiteral(".claude.json")};
}

QStringList ClaudeProvider::sandboxCredentialFiles() const
{
    return {QStringLiteral(".claude/.credentials.json")};
}

QStringList ClaudeProvider::sandboxTranscriptFolders(const QString &home, const QString &workingDirectory) const
{
    // The slash at the end matters, as foldersNamedAfter puts nothing between the base and the
    // name.
    return foldersNamedAfter(home + QStringLiteral("/.claude/projects/"), workingDirectory,
                             &ClaudeTranscriptLocator::folderName);
}

std::optional<QString> ClaudeProvider::lastAssistantText(const QString &workingDirectory,
                                                        const QString &logRoot) const
{
    // An empty root means that none was set, and the reader takes that as an absent value, not as
    // an empty path.
    return ClaudeTranscriptReader::lastAssistantText(
        workingDirectory, logRoot.isEmpty() ? std::nullopt : std::optional<QString>(logRoot));
}

// Describes the bridge as an MCP server in a file of the session's own and returns the options
// that point to it. The file has to be written before the options are returned, because Claude
// Code reads it when it starts.
std::optional<QStringList> ClaudeProvider::crownBridgeArgs(const CrownSpec &spec) const
{
    // The bridge's environment travels in the file and not in the arguments, which other processes
    // can see in the process list.
    QJsonObject env;
    for (auto it = spec.bridgeEnv.cbegin(); it != spec.bridgeEnv.cend(); ++it)
        env.insert(it.key(), it.value());
    const QJsonObject server{{QStringLiteral("command"), spec.bridgeCommand},
                             {QStringLiteral("args"), QJsonArray::fromStringList(spec.bridgeArgs)},
                             {QStringLiteral("env"), env}};
    // The result has the form {"mcpServers":{"name":{"args":[],"command":"c","env":{}}}}, with
    // spec.serverName as the inner key.
    const QJsonObject config{
        {QStringLiteral("mcpServers"), QJsonObject{{spec.serverName, server}}}};
    const QByteArray json = QJsonDocument(config).toJson(QJsonDocument::Compact);
    if (json.isEmpty())
        return std::nullopt;
    const QString path = mcpConfigPath(spec.sessionID);
    // Without the file the crown would start with no bridge, so the failure is logged and an
    // absent result makes crownLaunchArgs give up the launch.
    if (!CrownScratch::write(json, path, false)) {
        Diag::log(DiagLevel::error, QStringLiteral("mcp_config_write_failed"),
                  QStringLiteral("Orchestration"), QStringLiteral("could not write the crown's mcp-config"),
                  {{QStringLiteral("path"), path}});
        return std::nullopt;
    }
    // "--strict-mcp-config" limits the session to the servers in this file, whatever other
    // configuration names. The settings bring the status line and no Stop hook.
    return QStringList{QStringLiteral("--mcp-config"), path, QStringLiteral("--strict-mcp-config"),
                       QStringLiteral("--settings"), settingsDocument(std::nullopt)};
}

QStringList ClaudeProvider::appendSystemPromptArgs(const QString &prompt) const
{
    return {QStringLiteral("--append-system-prompt"), prompt};
}

// The sub-agent tool goes by either name depending on the Claude Code version, so both are
// refused.
QStringList ClaudeProvider::crownNoSubagentArgs() const
{
    return {QStringLiteral("--disallowedTools"), QStringLiteral("Agent"), QStringLiteral("Task")};
}

QStringList ClaudeProvider::crownToolApprovalArgs(const CrownSpec &spec) const
{
    // The option takes a list that runs up to the next option, so a plain word placed right after
    // these arguments would be read as one more tool name.
    return QStringList{QStringLiteral("--allowedTools")} + spec.namespacedToolNames();
}

// The document already holds the status line that liveStatusArgs gives, with the Stop hook added
// to it.
QStringList ClaudeProvider::turnFinishArgs(const QString &turnEventFile, const QUuid &) const
{
    return {QStringLiteral("--settings"), settingsDocument(turnEventFile)};
}

QStringList ClaudeProvider::liveStatusArgs(const QUuid &) const
{
    return {QStringLiteral("--settings"), settingsDocument(std::nullopt)};
}

QStringList ClaudeProvider::autonomyArgs(bool sandboxed) const
{
    return permissionModeArgs(sandboxed);
}

QStringList ClaudeProvider::modelLaunchArgs(const QString &model) const
{
    if (const std::optional<QString> word = acceptedModel(model))
        return {QStringLiteral("--model"), *word};
    return {};
}

// "haiku" and "sonnet" are aliases that Claude Code itself resolves to a full model id. The keys
// must stay the three tier words that TierMap names.
AgentProvider::TierMap ClaudeProvider::tierModels() const
{
    return {{QStringLiteral("light"), QStringLiteral("haiku")},
            {QStringLiteral("standard"), QStringLiteral("sonnet")},
            {QStringLiteral("heavy"), QStringLiteral("fable")}};
}

std::unique_ptr<AgentStateMonitor> ClaudeProvider::makeStateMonitor(const QUuid &) const
{
    return std::make_unique<ClaudeStateMonitor>();
}

// The session's UUID is not used: the watcher is given the working directory and whatever
// conversation id and transcript path are already known. It also receives the shared limits
// service.
std::unique_ptr<UsageWatching> ClaudeProvider::makeUsageWatcher(const QString &workingDirectory, const QUuid &,
                                                                const std::optional<QString> &knownAgentSessionID,
                                                                const std::optional<QString> &knownTranscriptPath,
                                                                std::function<void(const UsageSnapshot &)> onUpdate) const
{
    return std::make_unique<SessionJSONLWatcher>(workingDirectory, knownAgentSessionID, knownTranscriptPath,
                                                 limitsService(), std::move(onUpdate));
}

// Clears what was kept under this session's id in three places: the status line's own data, the
// registry's entry and the crown's MCP file. Sessions that were never crowned have no such file.
void ClaudeProvider::discardSessionScratch(const QUuid &sessionID) const
{
    ClaudeStatusLine::discard(sessionID);
    ClaudeStatusLineRegistry::shared()->forget(sessionID);
    CrownScratch::remove(QStringLiteral("mcp"), sessionID, QStringLiteral("json"));
}

bool ClaudeProvider::isLoggedIn() const
{
    // Limits that are known and not empty count as proof of a login. Absent or empty ones prove
    // nothing either way, so the credentials file decides then.
    if (const AgentLimitsService *service = limitsService()) {
        const std::optional<AgentLimits> limits = service->currentLimits();
        if (limits && !limits->isEmpty())
            return true;
    }
    // On Linux Claude Code keeps its sign-in in this file; its size tells enough.
    const QFileInfo credentials(UserHome::path() + QStringLiteral("/.claude/.credentials.json"));
    return credentials.isFile() && credentials.size() > 0;
}

AgentLimitsService *ClaudeProvider::limitsService() const
{
    // Borrowed from the shared service; callers must not delete it.
    return ClaudeLimitsService::shared().get();
}

void ClaudeProvider::refreshLimits() const
{
    if (AgentLimitsService *service = limitsService())
        service->refreshNow();
}

// Stricter than the default: the transcript must hold a conversation, not merely exist. The saved
// path is tried first, and if it is absent or holds none, the transcript is searched for by id,
// working directory and log root. A saved path that has gone stale therefore does not lose the
// conversation.
bool ClaudeProvider::hasResumableLog(const QString &conversationID,
                                     const std::optional<QString> &transcriptPath,
                                     const QString &workingDirectory, const QString &logRoot) const
{
    if (transcriptPath && ClaudeTranscriptLocator::hasConversationInTranscript(*transcriptPath))
        return true;
    const std::optional<QString> found =
        ClaudeTranscriptLocator::findTranscript(conversationID, workingDirectory, logRoot);
    return found && ClaudeTranscriptLocator::hasConversationInTranscript(*found);
}

QString ClaudeProvider::installCommand() const
{
    return InstallCommand::fetchAndRun(QStringLiteral("https://claude.ai/install.sh"),
                                       QStringLiteral("bash"));
}

QString ClaudeProvider::sessionLogRoot() const
{
    // launchPlan turns to this folder only when its own map has no entry for the agent.
    return ClaudeTranscriptLocator::projectsRoot();
}
