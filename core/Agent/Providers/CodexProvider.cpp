/*
 * Turns session and crown data into Codex command-line arguments, and answers where Codex keeps
 * its logs and credentials. For a crown, crownBridgeArgs first writes a launcher script holding
 * the bridge's environment, then returns overrides that point Codex at it; crownToolApprovalArgs
 * adds to the same server entry, and discardSessionScratch deletes the script by the same session
 * id. Model, effort and conversation id pass through an acceptance check before they reach the
 * arguments. Limits come from one shared service, used by the login check, the refresh and the
 * usage watcher.
 */
#include "Agent/Providers/CodexProvider.h"

#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Limits/AgentLimitsService.h"
#include "Agent/Terminal/CodexStateMonitor.h"
#include "Agent/Watchers/CodexAuthLogWatcher.h"
#include "Agent/Watchers/CodexUsageWatcher.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Limits/CodexCredentialsReader.h"
#include "Agent/Limits/CodexLimitsService.h"
#include "Agent/Watchers/CodexRolloutLocator.h"
#include "Agent/Providers/CrownScratch.h"
#include "Agent/Providers/CrownSpec.h"
#include "Agent/Providers/InstallCommand.h"
#include "Agent/Providers/TOMLLiteral.h"
#include "Diagnostics/Diag.h"
#include "Orchestration/CodexTranscriptReader.h"
#include "ShellQuote.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace {
// The kind and extension form the launcher's file name. Writing and removal must use the same
// pair, and CrownScratch::discardStale lists both in its pattern; changing them here alone would
// leave launchers with tokens behind.
const QString kBridgeKind = QStringLiteral("codex-bridge");
const QString kBridgeExt = QStringLiteral("sh");

QString serverKey(const CrownSpec &spec)
{
    // The server name goes into the dotted TOML key unquoted, so it must be a bare key: "board"
    // gives mcp_servers.board, while a dot in the name would open another table level.
    return QStringLiteral("mcp_servers.") + spec.serverName;
}
}

QColor CodexProvider::accentColor() const
{
    return QColor(52, 199, 89);
}

QString CodexProvider::resolveLaunchCommand(const QString &augmentedPath) const
{
    return AgentBinaryResolver::resolveCommand(m_id, QStringLiteral("codex"), augmentedPath, {});
}

QStringList CodexProvider::resumeArguments(const QString &conversationID) const
{
    const std::optional<QString> id = acceptedConversationID(conversationID, QStringLiteral("resume"));
    // A refused id yields no arguments at all, not a bare "resume", which would start Codex's own
    // session picker.
    if (!id)
        return {};
    return {QStringLiteral("resume"), *id};
}

QStringList CodexProvider::sandboxWritableHomeSubpaths() const
{
    return {QStringLiteral(".codex")};
}

QStringList CodexProvider::sandboxWritableHomeFiles() const
{
    return {QStringLiteral(".codex.json")};
}

QStringList CodexProvider::sandboxCredentialFiles() const
{
    // This file lies inside the .codex folder that sandboxWritableHomeSubpaths returns, so the two
    // lists overlap.
    return {QStringLiteral(".codex/auth.json")};
}

QStringList CodexProvider::sandboxTranscriptFolders(const QString &home, const QString &workingDirectory) const
{
    Q_UNUSED(workingDirectory)
    // Codex files a rollout under the day it starts; the day by UTC is kept too, as the
    // two differ for hours around midnight.
    QStringList folders;
    // At 01:00 on 2 March in a zone two hours ahead of UTC, this gives 2025/03/02 and 2025/03/01;
    // at noon both days agree and the duplicate is dropped.
    for (const QDate day : {QDate::currentDate(), QDateTime::currentDateTimeUtc().date()}) {
        const QString folder = home + QStringLiteral("/.codex/sessions/") + day.toString(QStringLiteral("yyyy/MM/dd"));
        if (!folders.contains(folder))
            folders << folder;
    }
    return folders;
}

std::optional<QString> CodexProvider::lastAssistantText(const QString &workingDirectory,
                                                       const QString &logRoot) const
{
    // An empty root is passed as no root, so the reader does not take the empty string for a
    // folder.
    return CodexTranscriptReader::lastAssistantText(
        workingDirectory, logRoot.isEmpty() ? std::nullopt : std::optional<QString>(logRoot));
}

QByteArray CodexProvider::bridgeLauncherScript(const QString &bridgeCommand,
                                               const QMap<QString, QString> &bridgeEnv)
{
    QStringList assignments;
    // Only the value is quoted. The key is written as it stands and must be a valid shell variable
    // name.
    for (auto it = bridgeEnv.cbegin(); it != bridgeEnv.cend(); ++it) // keys in code point order
        assignments.append(it.key() + QLatin1Char('=') + ShellQuote::word(it.value()));
    // The shell exports the values itself: handed to env(1) as arguments, the token stood
    // in that process's command line, which every local user can read, until env ran the
    // bridge. A bare "export" would list the whole environment onto the bridge's stdout.
    const QString exports = assignments.isEmpty()
                                ? QString()
                                : QStringLiteral("export ") + assignments.join(QLatin1Char(' ')) + QStringLiteral("; ");
    // With exec the bridge replaces the shell and keeps its process, stdin and stdout, which carry
    // the MCP traffic. "$@" hands on each configured bridge argument as its own word, spaces
    // included.
    const QString text =
        QStringLiteral("#!/bin/sh\n"
                       "# Written by Quorvane for one crowned Codex session. Carries the control\n"
                       "# socket + token in the file (mode 0600) instead of argv.\n")
        + exports + QStringLiteral("exec ") + ShellQuote::word(bridgeCommand) + QStringLiteral(" \"$@\"\n");
    return text.toUtf8();
}

std::optional<QStringList> CodexProvider::crownBridgeArgs(const CrownSpec &spec) const
{
    const QString path = CrownScratch::path(kBridgeKind, spec.sessionID, kBridgeExt);
    // The file must exist before its path is handed out. Passing true gives it mode 0700, since
    // Codex starts the path directly as a program.
    if (!CrownScratch::write(bridgeLauncherScript(spec.bridgeCommand, spec.bridgeEnv), path, true)) {
        Diag::log(DiagLevel::error, QStringLiteral("mcp_config_write_failed"),
                  QStringLiteral("Orchestration"),
                  QStringLiteral("could not write the codex bridge launcher"),
                  {{QStringLiteral("path"), path}});
        return std::nullopt;
    }
    const QString key = serverKey(spec);
    // Each "-c" takes the one key=value that follows it, so the pairs must stay together. The
    // environment is left out of these arguments; it travels only in the launcher.
    return QStringList{QStringLiteral("-c"), key + QStringLiteral(".command=") + TOMLLiteral::string(path),
                       QStringLiteral("-c"), key + QStringLiteral(".args=") + TOMLLiteral::array(spec.bridgeArgs),
                       QStringLiteral("-c"), key + QStringLiteral(".startup_timeout_sec=30")};
}

QStringList CodexProvider::appendSystemPromptArgs(const QString &prompt) const
{
    return {QStringLiteral("-c"), QStringLiteral("developer_instructions=") + TOMLLiteral::string(prompt)};
}

QStringList CodexProvider::crownToolApprovalArgs(const CrownSpec &spec) const
{
    // Plain tool names are used here, not namespacedToolNames, because the key already names the
    // server. It must be the key crownBridgeArgs uses, or the list would land on another server
    // entry.
    return {QStringLiteral("-c"),
            serverKey(spec) + QStringLiteral(".enabled_tools=") + TOMLLiteral::array(spec.toolNames)};
}

QStringList CodexProvider::reasoningEffortArgs(const QString &effort) const
{
    // An effort that is not accepted adds nothing, which leaves the choice to Codex's own
    // configuration.
    if (const std::optional<QString> word = acceptedEffort(effort))
        return {QStringLiteral("-c"), QStringLiteral("model_reasoning_effort=") + TOMLLiteral::string(*word)};
    return {};
}

QStringList CodexProvider::turnFinishArgs(const QString &turnEventFile, const QUuid &) const
{
    // Codex appends its event JSON as a further argument; after "sh -c" that becomes $0, so touch
    // never sees it. The path is quoted for the shell first, then the whole argument is encoded as
    // TOML.
    const QStringList notify{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                             QStringLiteral("touch ") + ShellQuote::word(turnEventFile)};
    return {QStringLiteral("-c"), QStringLiteral("notify=") + TOMLLiteral::array(notify)};
}

QStringList CodexProvider::crownNoSubagentArgs() const
{
    return {QStringLiteral("-c"), QStringLiteral("agents.enabled=false")};
}

QStringList CodexProvider::modelLaunchArgs(const QString &model) const
{
    if (const std::optional<QString> word = acceptedModel(model))
        return {QStringLiteral("-m"), *word};
    return {};
}

AgentProvider::TierMap CodexProvider::tierEfforts() const
{
    return lowMediumHighEfforts();
}

std::unique_ptr<AgentStateMonitor> CodexProvider::makeStateMonitor(const QUuid &sessionID) const
{
    CodexStateMonitor::Options options;
    // The usage watcher gets the same claim owner, so both act under one session's identity.
    options.claimOwner = sessionID;
    return std::make_unique<CodexStateMonitor>(options);
}

std::unique_ptr<UsageWatching> CodexProvider::makeUsageWatcher(const QString &workingDirectory, const QUuid &sessionID,
                                                               const std::optional<QString> &knownAgentSessionID,
                                                               const std::optional<QString> &,
                                                               std::function<void(const UsageSnapshot &)> onUpdate) const
{
    CodexUsageWatcher::Options options;
    options.resumedConversation = knownAgentSessionID;
    options.claimOwner = sessionID;
    // The start time is taken at this call. The limits service and the auth log watcher are shared
    // instances passed by pointer, while the returned watcher belongs to the caller.
    return std::make_unique<CodexUsageWatcher>(workingDirectory, limitsService(), &CodexAuthLogWatcher::shared(),
                                               QDateTime::currentDateTimeUtc(), std::move(onUpdate), options);
}

void CodexProvider::discardSessionScratch(const QUuid &sessionID) const
{
    CrownScratch::remove(kBridgeKind, sessionID, kBridgeExt);
}

bool CodexProvider::isLoggedIn() const
{
    // Non-empty limits settle the answer without reading credentials. A missing service, or
    // missing or empty limits, prove nothing and fall through to the credentials.
    if (const AgentLimitsService *service = limitsService()) {
        const std::optional<AgentLimits> limits = service->currentLimits();
        if (limits && !limits->isEmpty())
            return true;
    }
    return CodexCredentialsReader().readCredentials().has_value();
}

bool CodexProvider::hasResumableLog(const QString &conversationID,
                                    const std::optional<QString> &transcriptPath, const QString &,
                                    const QString &logRoot) const
{
    // A known transcript that still exists is enough. If the path is unset, empty or gone, the
    // rollout is searched for by conversation id under the log root.
    if (transcriptPath && !transcriptPath->isEmpty() && QFileInfo::exists(*transcriptPath))
        return true;
    return CodexRolloutLocator::findRollout(conversationID, logRoot).has_value();
}

AgentLimitsService *CodexProvider::limitsService() const
{
    // The pointer is borrowed from the shared service, so callers must not delete it.
    return CodexLimitsService::shared().get();
}

void CodexProvider::refreshLimits() const
{
    if (AgentLimitsService *service = limitsService())
        service->refreshNow();
}

QString CodexProvider::installCommand() const
{
    return InstallCommand::fetchAndRun(QStringLiteral("https://chatgpt.com/codex/install.sh"),
                                       QStringLiteral("sh"));
}

QString CodexProvider::sessionLogRoot() const
{
    return CodexRolloutLocator::sessionsRoot();
}
