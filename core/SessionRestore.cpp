// Reopening a project: its saved tabs relaunched through the single creation path, with
// their conversations resumed or attached, workers with their own arguments and sandbox,
// and a crown that died while its workers lived revived cold with a recap.

#include "SessionPersistence.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "CrownColdRestore.h"
#include "Diagnostics/Diag.h"
#include "NotificationManager.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Orchestration/OrchEvents.h"
#include "Orchestration/OrchTrace.h"
#include "Orchestration/SandboxProfile.h"
#include "Platform/MainQueue.h"
#include "Platform/Sandbox.h"
#include "Platform/UserHome.h"
#include "ProductIdentity.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionRecapBuilder.h"
#include "WorktreeManager.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QThreadPool>

#include <algorithm>

using SavedSession = SessionPersistence::SavedSession;

namespace {
// Only the exact 8-4-4-4-12 form: QUuid also reads braces and other spellings.
std::optional<QUuid> strictUuid(const std::optional<QString> &text)
{
    static const QRegularExpression form(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (!text || !form.match(*text).hasMatch())
        return std::nullopt;
    const QUuid id = QUuid::fromString(*text);
    return id.isNull() ? std::nullopt : std::optional<QUuid>(id);
}

AgentRegistry::ProviderRef providerFor(const SavedSession &record)
{
    return AgentRegistry::provider(record.agentType.value_or(AgentRegistry::defaultProvider()->id()));
}

bool isDirectory(const QString &path)
{
    return QFileInfo(path).isDir();
}

QString upperUuid(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}
}

std::pair<QList<SavedSession>, QList<SavedSession>> SessionPersistence::partitionRemote(
    const QList<SavedSession> &records)
{
    QList<SavedSession> remote;
    QList<SavedSession> local;
    for (const SavedSession &record : records)
        (record.remote ? remote : local).append(record);
    return {remote, local};
}

SessionPersistence::RestoreDecision SessionPersistence::restoreDecision(
    const SavedSession &record, const AgentProvider &agent, const QString &projectDir,
    const std::optional<QSet<QString>> &liveSessionIDs) const
{
    RestorePlan plan;
    std::optional<QString> repoRoot;
    const std::optional<QString> &worktree = record.worktreePath;
    if (!worktree || isDirectory(*worktree)) {
        plan.worktreePath = worktree;
        if (!record.exited.value_or(false)) {
            plan.launchPlan = m_sessionResume.launchPlan(agent, record.agentSessionID, record.transcriptPath,
                                                         worktree.value_or(projectDir));
        }
        if (worktree)
            repoRoot = WorktreeManager::resolveRepoRoot(projectDir);
    } else if (record.dismissed.value_or(false)) {
        // A hidden tab whose folder is gone comes back only while its conversation still runs.
        const QString id = record.agentSessionID.value_or(QString());
        if (agent.attachArguments().isEmpty() || id.isEmpty())
            return {};
        if (liveSessionIDs && !liveSessionIDs->contains(id))
            return {};
    }

    bool sandboxed = false;
    if (plan.worktreePath && repoRoot && Sandbox::isAvailable()) {
        sandboxed = SandboxProfile::confinement(*plan.worktreePath, *repoRoot, UserHome::path(),
                                                AgentRegistry::all(), ProductIdentity::current(),
                                                strictUuid(record.tabID).value_or(QUuid()))
                        .has_value();
    }

    const std::optional<QUuid> tabID = strictUuid(record.tabID);
    if (record.parentOrchestratorID && !plan.launchPlan.banner && tabID && plan.worktreePath) {
        QStringList modelArgs;
        if (record.spawnModel)
            modelArgs = agent.modelLaunchArgs(*record.spawnModel);
        else if (record.spawnReasoningEffort)
            modelArgs = agent.reasoningEffortArgs(*record.spawnReasoningEffort);
        const QString eventFile = OrchEvents::eventFilePath(*tabID);
        const QUuid hookID = strictUuid(QFileInfo(eventFile).fileName()).value_or(QUuid::createUuid());
        plan.workerArgs = agent.autonomyArgs(sandboxed) + agent.turnFinishArgs(eventFile, hookID) + modelArgs;
    }
    if (sandboxed && !plan.workerArgs.isEmpty())
        plan.sandboxRepoRoot = repoRoot;
    return {plan};
}

void SessionPersistence::notifySkippedRestores(const QList<std::pair<QString, QString>> &skipped)
{
    const QString title = skipped.size() == 1 ? QStringLiteral("Session Not Restored")
                                              : QString::number(skipped.size()) + QStringLiteral(" Sessions Not Restored");
    QStringList parts;
    for (const auto &[name, agentName] : skipped) {
        parts << QChar(0x201C) + name + QChar(0x201D) + QStringLiteral(" needed ") + agentName
                     + QStringLiteral(", which isn't installed");
    }
    NotificationManager::shared().sendNotification(title, parts.join(QStringLiteral("; ")),
                                                   QStringLiteral("restore-missing-agent-") + upperUuid(QUuid::createUuid()));
}

void SessionPersistence::restoreSessions(const QString &projectKey, SessionManager *manager,
                                         std::function<void()> completion)
{
    auto complete = [completion] {
        if (completion)
            completion();
    };
    const std::optional<SessionsFile> document = loadSessionsFile(projectKey);
    if (!manager || !document || document->projectDir != projectKey || document->sessions.isEmpty()) {
        complete();
        return;
    }

    const QList<SavedSession> remote = partitionRemote(document->sessions).first;
    QList<SavedSession> carried;

    // Remote tabs come back in their saved places; they need no local agent.
    QList<SavedSession> restorable;
    QList<std::pair<QString, QString>> skipped;
    for (const SavedSession &record : std::as_const(document->sessions)) {
        if (record.remote) {
            restorable.append(record);
            continue;
        }
        const auto provider = providerFor(record);
        // The registry answers an id it does not know (a newer build's agent) with its
        // default agent: started as that, the tab would lose its own agent and conversation
        // at the next save. It waits in the file as a missing agent's tab does.
        const bool known = !record.agentType || provider->id() == *record.agentType;
        if (!known || !InstalledAgentsCache::shared().isInstalled(*provider)) {
            skipped.append({record.name, known ? provider->displayName() : *record.agentType});
            carried.append(record);
        } else {
            restorable.append(record);
        }
    }
    if (!skipped.isEmpty()) {
        notifySkippedRestores(skipped);
        QStringList agents;
        for (const auto &pair : std::as_const(skipped))
            agents << pair.second;
        agents.removeDuplicates();
        std::sort(agents.begin(), agents.end());
        Diag::log(DiagLevel::warning, QStringLiteral("session_restore_skipped"), QStringLiteral("Restore"),
                  QStringLiteral("saved sessions not restored: their agent is not installed"),
                  {{QStringLiteral("count"), QString::number(skipped.size())},
                   {QStringLiteral("agents"), agents.join(QLatin1Char(','))}});
    }

    const std::optional<CrownColdRestore::Plan> coldPlan = CrownColdRestore::plan(restorable);
    QHash<QString, std::optional<QSet<QString>>> liveAnswers;
    int dropped = 0;
    std::optional<SavedSession> coldEntry;
    for (const SavedSession &record : std::as_const(restorable)) {
        if (record.remote) {
            manager->createRemoteSession(*record.remote, record.name, false, record.dismissed.value_or(false),
                                         strictUuid(record.tabID));
            continue;
        }
        const auto provider = providerFor(record);
        if (coldPlan && record.tabID == coldPlan->tabID) {
            if (!coldEntry)
                coldEntry = record;
            continue;
        }
        if (!liveAnswers.contains(provider->id())) {
            std::optional<QSet<QString>> answer;
            if (!provider->attachArguments().isEmpty())
                answer = m_sessionResume.liveSessionIDs(*provider);
            liveAnswers.insert(provider->id(), answer);
        }
        const RestoreDecision decision = restoreDecision(record, *provider, projectKey, liveAnswers.value(provider->id()));
        if (!decision.launch) {
            ++dropped;
            continue;
        }
        const RestorePlan &plan = *decision.launch;
        const bool resumes = !plan.launchPlan.arguments.isEmpty() || plan.launchPlan.banner;
        SessionManager::CreateOptions options;
        options.name = record.name;
        options.worktreePath = plan.worktreePath.value_or(projectKey);
        options.launchArgs = plan.workerArgs + plan.launchPlan.arguments;
        options.launchBanner = plan.launchPlan.banner;
        options.role = record.effectiveRole();
        options.sandboxRepoRoot = plan.sandboxRepoRoot;
        options.activate = true;
        options.dismissed = record.dismissed.value_or(false);
        options.id = strictUuid(record.tabID);
        if (resumes) {
            options.knownAgentSessionID = record.agentSessionID;
            options.knownTranscriptPath = record.transcriptPath;
        }
        Session *session = manager->createSession(provider, options);
        if (!session) {
            // The creation path refused it (a sandbox it could not apply): keep it for later.
            carried.append(record);
            continue;
        }
        session->setParentOrchestratorId(strictUuid(record.parentOrchestratorID));
        session->setSpawnModel(record.spawnModel);
        session->setSpawnReasoningEffort(record.spawnReasoningEffort);
    }

    Diag::log(DiagLevel::info, QStringLiteral("session_restore"), QStringLiteral("Restore"),
              QStringLiteral("restored saved sessions"),
              {{QStringLiteral("saved"), QString::number(document->sessions.size())},
               {QStringLiteral("remote"), QString::number(remote.size())},
               {QStringLiteral("skipped"), QString::number(skipped.size())},
               {QStringLiteral("dropped"), QString::number(dropped)},
               {QStringLiteral("cold_crown"), coldPlan ? QStringLiteral("1") : QStringLiteral("0")}});
    if (dropped > 0) {
        OrchTrace::log(QStringLiteral("restore: dropped ") + QString::number(dropped)
                       + QStringLiteral(" dead dismissed session(s) — worktree gone, nothing")
                       + QStringLiteral(" to reconnect to"));
    }

    // Written at once rather than deleted: a kill before the next autosave loses no tab.
    // The crown waiting for its recap is carried too, until it exists again.
    if (coldEntry)
        carried.append(*coldEntry);
    if (carried.isEmpty())
        m_carried.remove(projectKey);
    else
        m_carried.insert(projectKey, carried);
    const QList<SavedSession> now = withCarried(projectKey, records(manager->sessions()));
    if (now.isEmpty())
        clearSavedSessions(projectKey);
    else
        write({projectKey, now});

    if (coldEntry) {
        restoreColdCrown(*coldEntry, coldPlan->transcriptPath, coldPlan->index, manager, projectKey,
                         std::move(completion));
        return;
    }
    complete();
}

void SessionPersistence::restoreColdCrown(const SavedSession &entry, const QString &transcriptPath, qint64 index,
                                          SessionManager *manager, const QString &projectDir,
                                          std::function<void()> completion)
{
    QPointer<SessionManager> weakManager(manager);
    QPointer<SessionPersistence> self(this);
    QThreadPool::globalInstance()->start([=]() {
        std::optional<QString> recapMarkdown;
        if (const std::optional<SessionRecap> recap = SessionRecapBuilder::build(transcriptPath)) {
            recapMarkdown = recap->renderMarkdown(SessionRecap::standardMaxFiles, SessionRecap::standardMaxHosts,
                                                  SessionRecap::standardMaxCommits);
        } else {
            Diag::log(DiagLevel::warning, QStringLiteral("crown_recap_failed"), QStringLiteral("Restore"),
                      QStringLiteral("could not build the cold crown's recap — it starts without one"),
                      {{QStringLiteral("transcript"), transcriptPath},
                       {QStringLiteral("agent"), entry.agentType.value_or(QString())}});
        }
        MainQueue::async([=] {
            if (!weakManager) {
                if (completion)
                    completion();
                return;
            }
            const std::optional<QUuid> crownID = strictUuid(entry.tabID);
            QList<RestartCrown::InheritedWorker> workers;
            bool hasDuty = false;
            for (const Session *session : weakManager->sessions()) {
                if (crownID && session->parentOrchestratorId() == crownID)
                    workers.append({session->name(), upperUuid(session->id())});
                if (session->role() == SessionRole::duty && session->state() != SessionState::exited)
                    hasDuty = true;
            }
            const QString folder =
                entry.worktreePath && isDirectory(*entry.worktreePath) ? *entry.worktreePath : projectDir;
            SessionManager::CreateOptions options;
            options.name = entry.name;
            options.worktreePath = folder;
            options.initialPrompt = CrownColdRestore::prompt(recapMarkdown, workers, hasDuty);
            options.role = entry.effectiveRole();
            options.activate = true;
            options.dismissed = entry.dismissed.value_or(false);
            options.id = crownID;
            if (Session *crown = weakManager->createSession(providerFor(entry), options)) {
                if (self) {
                    self->m_carried[projectDir].removeIf(
                        [&](const SavedSession &carried) { return carried.tabID == entry.tabID; });
                }
                const qint64 last = weakManager->sessions().size() - 1;
                weakManager->moveSession(crown->id(), std::min(index, last));
                OrchTrace::log(QStringLiteral("crown ") + crown->name()
                               + QStringLiteral(" restored cold with a transcript recap"));
            }
            if (completion)
                completion();
        });
    });
}
