/*
 * Keeps the ordered list of open tabs and the index of the active one, and builds, hides, moves,
 * closes and restarts the sessions behind them. Creation settles the sandbox and the id first,
 * then arguments, environment and command line, starts the process in a headless terminal view and
 * only then adds the session to the list. List changes follow one pattern: update the list and
 * index, post notifications, ask for a delayed save. An agent's end arrives either as a report in
 * the terminal output or as the end of the process, and a flag shared by both routes lets it be
 * handled once. Callbacks hold manager and session through QPointer, since either may be gone when
 * they run.
 */
#include "SessionManager.h"

#include "Agent/AgentDaemons.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/ClaudeLaunchSettings.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/NullStateMonitor.h"
#include "Agent/Providers/CrownSpec.h"
#include "Agent/Watchers/UsageWatching.h"
#include "AppSettings.h"
#include "Diagnostics/Diag.h"
#include "Orchestration/OrchTrace.h"
#include "Orchestration/OrchestratorConfig.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/SandboxOutbox.h"
#include "Orchestration/SandboxProfile.h"
#include "Platform/MainQueue.h"
#include "Platform/NotInThisBuild.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Sandbox.h"
#include "Platform/SandboxScope.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"
#include "NotificationManager.h"
#include "Platform/UserHome.h"
#include "ProcessRunner.h"
#include "ProductIdentity.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostStore.h"
#include "Session.h"
#include "SessionEnvironment.h"
#include "SessionLaunchCommand.h"
#include "SessionNamer.h"
#include "SessionPersistence.h"
#include "SessionVisibility.h"
#include "ShellRelaunchBackoff.h"
#include "TerminalEngine.h"
#include "WorkerEventRelay.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace {
// Holds the process-wide manager in a guarded pointer: when that manager is destroyed the pointer
// turns null by itself, and current() can then build another instead of returning a dangling
// address.
QPointer<SessionManager> &currentManager()
{
    static QPointer<SessionManager> manager;
    return manager;
}

// Main thread only, like the managers themselves.
QSet<const void *> &liveManagers()
{
    // Addresses only, never dereferenced, so a lookup stays valid for a pointer whose object has
    // been deleted.
    static QSet<const void *> managers;
    return managers;
}

// Upper-case hex with hyphens and no braces, the same form unusedId() logs, so that one session
// can be followed through the log by searching for a single string.
QString uuidString(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}
}

SessionManager::SessionManager(QObject *parent)
    : SessionOwner(parent)
{
    liveManagers().insert(this);
}

// The sessions are QObject children of the manager and are deleted by the QObject base destructor,
// after this body and after the manager's own members are gone. That is why the termination
// callbacks are cleared here: a process ending during that later deletion would otherwise call
// into members that no longer exist.
SessionManager::~SessionManager()
{
    liveManagers().remove(this);
    // Sessions go with the manager; their processes must not report into a half-gone one.
    for (Session *session : std::as_const(m_sessions)) {
        if (AgentTerminalView *view = session->terminalView())
            view->setOnProcessTerminated({});
    }
}

// Creates the manager on first use, and again if the previous one was destroyed. With qApp as
// parent it lives until the application object goes, so the application object should exist before
// the first call.
SessionManager *SessionManager::current()
{
    QPointer<SessionManager> &manager = currentManager();
    if (!manager)
        manager = new SessionManager(qApp);
    return manager.data();
}

// Takes no ownership: the caller keeps the manager alive. After a null pointer, or once the given
// manager is destroyed, the next current() makes a new one.
void SessionManager::setCurrent(SessionManager *manager)
{
    currentManager() = manager;
}

// Compares the address with the set kept by constructor and destructor and never looks into the
// object, so a caller may ask about a pointer it no longer trusts. Null gives false.
bool SessionManager::isInstance(const void *object)
{
    return object && liveManagers().contains(object);
}

// A persistence object set on this manager takes precedence over the shared one, so a manager can
// save somewhere of its own.
SessionPersistence &SessionManager::persistence() const
{
    return m_persistence ? *m_persistence : SessionPersistence::shared();
}

// The manager goes along as the object of the notification, which lets an observer tell several
// managers apart.
void SessionManager::post(const QString &name)
{
    NotificationCenter::defaultCenter().post(name, this);
}

// Null when nothing is active (index -1) or the index lies outside the list, so callers must test
// the result.
Session *SessionManager::activeSession() const
{
    if (m_activeSessionIndex >= 0 && m_activeSessionIndex < m_sessions.size())
        return m_sessions.at(m_activeSessionIndex);
    return nullptr;
}

// Newest dismissal first. The sort is stable, so sessions hidden at the same moment keep their
// order in the tab list.
QList<Session *> SessionManager::dismissedSessions() const
{
    QList<Session *> hidden;
    for (Session *session : m_sessions) {
        if (session->isDismissed())
            hidden << session;
    }
    std::stable_sort(hidden.begin(), hidden.end(), [](const Session *a, const Session *b) {
        return a->dismissedAt().value_or(QDateTime()) > b->dismissedAt().value_or(QDateTime());
    });
    return hidden;
}

Session *SessionManager::sessionWithId(const QUuid &id) const
{
    for (Session *session : m_sessions) {
        if (session->id() == id)
            return session;
    }
    return nullptr;
}

// Gives back the wanted id only when no session in the list has it. A missing or null id, and one
// already taken, gets a fresh random one, so a caller must read the id from the result and not
// assume it got what it asked for.
QUuid SessionManager::unusedId(const std::optional<QUuid> &wanted) const
{
    if (!wanted || wanted->isNull())
        return QUuid::createUuid();
    if (!sessionWithId(*wanted))
        return *wanted;
    // A saved record copied by hand, say. Two tabs with one id would share the scratch
    // files, sandbox layer and event file named by it, and closing either would discard
    // the other's.
    Diag::log(DiagLevel::warning, QStringLiteral("session_id_taken"), QStringLiteral("Session"),
              QStringLiteral("a new tab asked for the id of an open one and was given another"),
              {{QStringLiteral("session"), wanted->toString(QUuid::WithoutBraces).toUpper()}});
    return QUuid::createUuid();
}

// --- list operations ---

void SessionManager::registerSession(Session *session, bool activate, bool dismissed)
{
    // Stamped before the session joins the list, so that observers of the notifications below
    // already see it as hidden.
    if (dismissed)
        session->setDismissedAt(QDateTime::currentDateTimeUtc());
    // From here the manager owns the session through Qt's parent link and deletes it with itself.
    session->setParent(this);
    m_sessions.append(session);
    session->resolveBranch();
    bool activeChanged = false;
    // The first visible session becomes active even when the caller did not ask for it, so that a
    // window has something to show. A dismissed one never takes the active place, not even in an
    // empty list.
    if (!dismissed && (activate || m_activeSessionIndex < 0)) {
        m_activeSessionIndex = m_sessions.size() - 1;
        activeChanged = true;
    }
    // Posted after list and index are both updated: an observer that calls activeSession() from
    // here gets the new answer.
    post(Session::sessionListDidChange);
    post(Session::sessionsDidChange);
    autosave(1.0);
    if (activeChanged)
        post(Session::activeSessionDidChange);
}

// Out-of-range indexes are ignored. Choosing a hidden session also brings it back to the tab
// strip, because the active tab has to be a visible one.
void SessionManager::switchTo(qint64 index)
{
    if (index < 0 || index >= m_sessions.size())
        return;
    Session *session = m_sessions.at(index);
    if (session->isDismissed()) {
        session->setDismissedAt(std::nullopt);
        post(Session::sessionListDidChange);
        post(Session::sessionsDidChange);
        autosave(1.0);
    }
    // Looking at the tab counts as having read the notice. If it stayed set, reviewVisibility()
    // would bring the session back again after the owner's next dismissal.
    if (session->hasUnrelayedNotice()) {
        session->setUnrelayedNoticeAt(std::nullopt);
        session->postChange(Session::sessionStateDidChange);
    }
    m_activeSessionIndex = index;
    post(Session::activeSessionDidChange);
}

bool SessionManager::dismissSession(const QUuid &id)
{
    // An unknown id makes sessionWithId() return null, which is not in the list, so the index is
    // -1 and the call reports false.
    const qsizetype index = m_sessions.indexOf(sessionWithId(id));
    if (index < 0)
        return false;
    Session *session = m_sessions.at(index);
    if (!SessionVisibility::canDismiss(*session))
        return false;
    session->setDismissedAt(QDateTime::currentDateTimeUtc());
    // Worked out after the dismissal is stamped, so the list handed over already shows this
    // session as hidden when a new active tab is picked. The list itself keeps its length and
    // order; only the active index may move.
    const qint64 active = SessionVisibility::activeIndexAfterDismissing(index, m_activeSessionIndex, m_sessions);
    post(Session::sessionListDidChange);
    post(Session::sessionsDidChange);
    autosave(1.0);
    if (active != m_activeSessionIndex) {
        m_activeSessionIndex = active;
        post(Session::activeSessionDidChange);
    }
    return true;
}

// Makes the session visible again without activating it, so a worker that returns by itself does
// not pull the owner away from the current tab. False means there was nothing to change.
bool SessionManager::undismissSession(const QUuid &id)
{
    Session *session = sessionWithId(id);
    if (!session || !session->isDismissed())
        return false;
    session->setDismissedAt(std::nullopt);
    post(Session::sessionListDidChange);
    post(Session::sessionsDidChange);
    autosave(1.0);
    return true;
}

// Stops what watches the session, ends its process, removes its files, and only then takes it out
// of the list and repairs the active index. The session object is still valid for the rest of this
// call, since its deletion is deferred to the event loop.
void SessionManager::closeSession(qint64 index)
{
    if (index < 0 || index >= m_sessions.size())
        return;
    Session *session = m_sessions.at(index);
    // Plain shells are left out of the session log here, as they are at the end of
    // createSession(), so starts and closings pair up.
    if (session->agent().id() != QLatin1String("shell")) {
        Diag::Details details = session->diagDetails();
        details.insert(QStringLiteral("state"), sessionStateRawValue(session->state()));
        Diag::log(DiagLevel::info, QStringLiteral("session_closed"), QStringLiteral("Session"),
                  QStringLiteral("session closed"), details);
    }
    if (UsageWatching *watcher = session->usageWatcher())
        watcher->stop();
    session->stateMonitor().stop();
    session->agent().discardSessionScratch(session->id());
    if (AgentTerminalView *view = session->terminalView()) {
        // Cleared before the process is ended. Otherwise the deliberate end would look like an
        // exit: a shell would be scheduled for a relaunch, and an agent would be reported as
        // finished.
        view->setOnProcessTerminated({});
        // A session with a host binding only mirrors one that runs elsewhere, so closing the tab
        // must not end a process.
        if (!session->hostBinding())
            view->terminateProcess();
    }
    // What a worker wrote into its own layer goes with it: a closed worker is not restored.
    SandboxProfile::discard(ProductIdentity::current(), session->id());
    // Remembered as a pointer because removal shifts the indexes. With tabs A, B, C and C active
    // at 2, closing A leaves C at 1; searching for the pointer finds it there, while the old index
    // would point past the end.
    Session *active = activeSession();
    m_sessions.removeAt(index);
    qint64 newActive = -1;
    if (active && active != session && m_sessions.contains(active))
        newActive = m_sessions.indexOf(active);
    else
        newActive = SessionVisibility::activeIndexAfterRemoving(index, m_sessions);
    m_activeSessionIndex = newActive;
    // The session lives on until the event loop deletes it. Without this it could still reach a
    // manager that no longer lists it.
    session->setManager(nullptr);
    // Late callbacks hold the session weakly; they find it gone.
    session->deleteLater();
    post(Session::sessionListDidChange);
    post(Session::sessionsDidChange);
    autosave(1.0);
    // Posted even when the same session stays active, because its index may have changed.
    post(Session::activeSessionDidChange);
}

void SessionManager::renameSession(const QUuid &id, const QString &name)
{
    Session *session = sessionWithId(id);
    if (!session)
        return;
    session->setName(name);
    post(Session::sessionListDidChange);
    post(Session::sessionsDidChange);
    autosave(1.0);
}

// The index is the place the session has after the move: in A, B, C, moving A to 1 gives B, A, C.
void SessionManager::moveSession(const QUuid &id, qint64 index)
{
    Session *session = sessionWithId(id);
    if (!session)
        return;
    const qsizetype from = m_sessions.indexOf(session);
    // Clamped to the list, which holds at least this session: with three tabs, 9 becomes 2 and -4
    // becomes 0.
    const qint64 target = std::max<qint64>(0, std::min<qint64>(index, m_sessions.size() - 1));
    if (target == from)
        return;
    Session *active = activeSession();
    m_sessions.removeAt(from);
    m_sessions.insert(target, session);
    // The active tab stays the same session, so its index is looked up again after the others have
    // shifted.
    if (active)
        m_activeSessionIndex = m_sessions.indexOf(active);
    post(Session::sessionListDidChange);
    post(Session::sessionsDidChange);
    autosave(1.0);
    post(Session::activeSessionDidChange);
}

// Decides whether a hidden session has a reason to return to the tab strip. It only ever reveals
// sessions, so it can be called after any change of state.
void SessionManager::reviewVisibility(Session *session)
{
    if (!session || !session->isDismissed())
        return;
    // Starts as true so that a session with no parent, or one whose parent is no longer listed as
    // an orchestrator, counts as orphaned. Only an orchestrator that is found and has not exited
    // makes it false.
    bool crownGone = true;
    if (const std::optional<QUuid> parent = session->parentOrchestratorId()) {
        for (const Session *candidate : std::as_const(m_sessions)) {
            if (candidate->id() == *parent && candidate->role() == SessionRole::orchestrator) {
                crownGone = candidate->state() == SessionState::exited;
                break;
            }
        }
    }
    const SessionState state = session->state();
    // An exited worker stays hidden while its orchestrator is alive to deal with the result; once
    // that is gone, the owner has to see it. A waiting notice, a stalled sign-in or a need for
    // attention brings it back whatever the orchestrator is doing.
    const bool comesBack = session->hasUnrelayedNotice() || session->isAuthStalled()
                           || state == SessionState::needsAttention || (state == SessionState::exited && crownGone);
    if (!comesBack)
        return;
    OrchTrace::log(QStringLiteral("bringing ") + session->name() + QStringLiteral(" back to the tab strip (")
                   + sessionStateRawValue(state) + QLatin1Char(')'));
    undismissSession(session->id());
}

void SessionManager::notifyOrchestrator(Session *worker, const OrchestratorNotify::Event &event)
{
    WorkerEventRelay::notifyOrchestrator(*this, worker, event);
}

void SessionManager::handleAgentExited(Session *session)
{
    WorkerEventRelay::handleAgentExited(*this, session);
}

void SessionManager::announceCrownDeath(Session *session, std::optional<qint32> code)
{
    WorkerEventRelay::announceCrownDeath(*this, session, code);
}

void SessionManager::autosave(double delaySeconds)
{
    persistence().autosave(this, delaySeconds);
}

std::optional<CrownSpec> SessionManager::crownSpec(const QUuid &sessionID) const
{
    return OrchestratorConfig::crownSpec(sessionID);
}

// --- creation path ---

QStringList SessionManager::addingLiveStatus(const QStringList &args, const AgentProvider &agent,
                                             const QUuid &sessionID)
{
    return SessionLaunchCommand::addingLiveStatus(args, agent, sessionID);
}

// The system prompt for the duty role, passed as one argument after --append-system-prompt. The
// lines are joined with newlines, so each empty string becomes a blank line between sections.
QString SessionManager::dutySystemPrompt()
{
    return QStringList{
        QStringLiteral("You are the DUTY WATCHER running inside Quorvane. Your job is to WATCH, not to build."),
        QString(),
        QStringLiteral("What you do:"),
        QStringLiteral("- Set up and keep Monitor tools running as the owner asks, and keep them alive for as "
                       "long as this tab lives."),
        QStringLiteral("- Report SHORT and concrete: the number, the deviation from what is normal, the "
                       "conclusion. No preamble, no restating the task, no speculation dressed up as findings."),
        QStringLiteral("- On an anomaly: tell the owner what you saw and what you would suggest \u2014 then stop. "
                       "The decision and the work belong to the owner and to the crowned orchestrator session, "
                       "not to you."),
        QString(),
        QStringLiteral("What you never do:"),
        QStringLiteral("- Never edit code, never deploy, never change a database schema, never run migrations. "
                       "Not even a \"tiny obvious fix\" \u2014 if it needs a change, hand it over."),
        QString(),
        QStringLiteral("Keep every answer compact. You are a long-lived session: every extra word you write "
                       "stays in your context forever and makes each later wake-up more expensive. Brevity is "
                       "the job."),
    }.join(QLatin1Char('\n'));
}

// The stored setting ends up on a command line, so it is used only when validatedModel() accepts
// it, and in the form that returns. Unset and rejected values both fall back to the default.
QString SessionManager::dutyModel()
{
    if (const auto stored = UserDefaults::standard().stringValue(QStringLiteral("quorvane.duty.model"))) {
        if (const auto model = OrchestrationService::validatedModel(*stored))
            return *model;
    }
    return QStringLiteral("sonnet");
}

// A setting of zero or less means none was made and stands for 13. The delta is added before
// clamping to 8 to 40: setting 0 with delta 2 gives 15, 12 with -6 gives 8, and 39 with 5 gives
// 40.
double SessionManager::terminalFontSize(double setting, double delta)
{
    const double size = (setting > 0 ? setting : 13.0) + delta;
    return std::clamp(size, 8.0, 40.0);
}

// The home folder as the child will see it, which may differ from ours when a parent environment
// was set on the manager. The fallback applies only when HOME is absent; a HOME that is set but
// empty is returned as it is.
QString SessionManager::childHome() const
{
    const Environment parent = m_parentEnvironment.value_or(SessionEnvironment::processEnvironment());
    return parent.value(QStringLiteral("HOME"), UserHome::path());
}

// Returns null only when a required sandbox could not be set up, and then nothing has been added
// to the list. A process that fails to start still yields a registered session, with the reason
// shown in its terminal, so a non-null result does not mean that the agent runs.
Session *SessionManager::createSession(std::shared_ptr<const AgentProvider> agent, const CreateOptions &o)
{
    // 1. Name.
    QString name;
    if (o.name) {
        name = *o.name;
    } else {
        // Hidden sessions count as well, so a new tab never shares a name with one that may come
        // back later.
        QSet<QString> taken;
        for (const Session *session : std::as_const(m_sessions))
            taken.insert(session->name());
        name = SessionNamer::next(taken, m_sessions.size() + 1, AppSettings::prioritySessionNames());
    }

    // A session asked to run sandboxed gets worker arguments that turn approvals off:
    // where the sandbox cannot be applied it is not started at all, never unconfined.
    // The worker's own layer and folders are named by its id, so the id comes first.
    const QUuid sessionID = unusedId(o.id);
    std::optional<SandboxProfile::Confinement> sandbox;
    if (o.sandboxRepoRoot) {
        // Three things can leave this empty: no worktree, no sandbox on this system, or a
        // confinement that cannot be built. A failed prepare() below is folded into the same
        // state, so a single check covers them all before any session exists.
        if (o.worktreePath && Sandbox::isAvailable())
            sandbox = SandboxProfile::confinement(*o.worktreePath, *o.sandboxRepoRoot, childHome(),
                                                  AgentRegistry::all(), ProductIdentity::current(), sessionID, agent);
        if (sandbox && !SandboxProfile::prepare(*sandbox))
            sandbox.reset();
        if (!sandbox) {
            refuseUnsandboxed(name, *agent, o);
            return nullptr;
        }
    }

    // 2. Session.
    auto *session = new Session(name, o.worktreePath, agent, sessionID);
    session->setManager(this);
    session->setAgentSessionID(o.knownAgentSessionID);
    session->setAgentTranscriptPath(o.knownTranscriptPath);
    session->setRole(o.role);
    session->setParentOrchestratorId(o.parentOrchestratorId);
    const QUuid id = session->id();

    // 3-7. Arguments by role; a banner marks them complete.
    QStringList args = o.launchArgs;
    // With a banner the caller's arguments stay as given, whatever the role. Otherwise each role
    // adds its own part after them.
    if (!o.launchBanner) {
        switch (o.role) {
        case SessionRole::plain:
            args = addingLiveStatus(o.launchArgs, *agent, id);
            break;
        case SessionRole::orchestrator: {
            // Empty both when no crown spec exists for this id and when the agent has no crown
            // arguments. Either way the session starts as an ordinary agent with live status, and
            // a log entry explains why it has no orchestrator wiring.
            std::optional<QStringList> crownArgs;
            if (const auto spec = crownSpec(id))
                crownArgs = agent->crownLaunchArgs(*spec);
            if (crownArgs) {
                args = o.launchArgs + *crownArgs;
            } else {
                Diag::log(DiagLevel::warning, QStringLiteral("crown_wiring_missing"), QStringLiteral("Orchestration"),
                          QStringLiteral("no crown wiring (socket not ready, or the agent cannot be crowned) \u2014 "
                                         "launching plain agent"),
                          {{QStringLiteral("agent"), agent->id()}, {QStringLiteral("session"), uuidString(id)}});
                args = addingLiveStatus(o.launchArgs, *agent, id);
            }
            break;
        }
        case SessionRole::duty:
            // Live status is added last, with the model and prompt already in the list it checks
            // for arguments that are present.
            args = addingLiveStatus(o.launchArgs
                                        + QStringList{QStringLiteral("--model"), dutyModel(),
                                                      QStringLiteral("--append-system-prompt"), dutySystemPrompt()},
                                    *agent, id);
            break;
        }
    }

    // A new conversation of a tool that can be told its id gets one chosen here: two tabs
    // of one folder then each follow their own transcript, never the newest of the folder.
    std::optional<QString> chosenConversation;
    // Skipped for a resumed conversation, which has its id already, and for a full command or a
    // bannered launch, whose arguments must stay untouched. An agent that returns no arguments
    // cannot be told an id; chosenConversation then stays empty, and the usage watcher is started
    // without one.
    if (!o.knownAgentSessionID && !o.command && !o.launchBanner) {
        const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (const QStringList chosen = agent->newConversationArguments(conversation); !chosen.isEmpty()) {
            args += chosen;
            chosenConversation = conversation;
        }
    }

    // Runs after role and conversation arguments are in, so that it sees the complete list. The
    // folder is the one the agent will run in: the worktree, else the project folder.
    args = ClaudeLaunchSettings::gateProjectMcpServers(args, o.worktreePath ? o.worktreePath : m_projectDir);

    // 8-9. Terminal view (headless; a widget attaches to it when there is a window).
    auto ownedView = std::make_unique<AgentTerminalView>();
    // Kept as a plain pointer because the ownership moves into the session below. It is valid as
    // long as the session keeps its view.
    AgentTerminalView *view = ownedView.get();
    view->setInputTraceLabel(o.role == SessionRole::orchestrator ? QStringLiteral("\U0001F451 ") + name : name);
    view->setPtyTraceSessionID(id);
    // A terminal tab is a tmux client where tmux is installed; without tmux it is a plain
    // shell on the normal screen, whose wheel and pages stay the engine's.
    view->setTmuxBacked(agent->id() == QLatin1String("shell") && !o.command && (o.worktreePath || m_projectDir));
    // The sandbox keeps a worker off the owner's display; OSC 52 in its output would hand it
    // the owner's clipboard and primary selection all the same, for the owner's next paste.
    view->engine().setClipboardWritable(!sandbox);
    session->setTerminalView(std::move(ownedView));
    if (o.initialPrompt)
        session->noteTextGivenToAgent(*o.initialPrompt);

    // 12. Environment.
    const Environment parentEnv = m_parentEnvironment.value_or(SessionEnvironment::processEnvironment());
    // The order matters from here on. The login PATH has to be adopted before the agent's tool is
    // looked up, or one installed only on that path would not be found; the tool's own folder is
    // added afterwards, once its location is known.
    const QString shell = SessionEnvironment::resolveShellPath(parentEnv);
    Environment env = SessionEnvironment::sessionEnvironment(parentEnv, shell, id, name, agent->id(),
                                                             o.worktreePath, o.role);
    SessionEnvironment::adoptLoginPath(env, shell);
    const QString launchCmd = agent->resolveLaunchCommand(env.value(QStringLiteral("PATH")));
    SessionEnvironment::addExecutableFolder(env, launchCmd);

    // 13-16. Command line.
    const bool plainShell = agent->id() == QLatin1String("shell");
    // The text for the login shell is built from this in one go, so every field must be filled
    // before shellCommand() is called.
    SessionLaunchCommand::Input input;
    input.command = o.command;
    input.folder = o.worktreePath ? o.worktreePath : m_projectDir;
    input.plainShell = plainShell;
    input.shell = shell;
    if (plainShell)
        input.environmentNames = env.keys();
    // Segment and nonce are made together: when the tool was not found both stay empty, and the
    // output handler below then knows that no exit report will come.
    if (!plainShell && !launchCmd.isEmpty()) {
        input.launchSegment = SessionLaunchCommand::buildAgentLaunchSegment(
            *agent, launchCmd, args, o.initialPrompt, o.launchBanner, agent->launchEnvironment(id));
        input.exitNonce = SessionLaunchCommand::makeExitNonce();
    }
    const std::optional<QString> shellCommand = SessionLaunchCommand::shellCommand(input);

    // 10. Output: the agent's exit report first (so that nothing more is typed into the
    // shell that follows it), then the session's taps.
    QPointer<Session> weakSession(session);
    // Scanner and flag are shared because the callbacks that use them outlive this function. The
    // flag belongs to both exit routes, this one and the process termination handler further down;
    // whichever sets it first handles the exit.
    auto scanner = std::make_shared<SessionLaunchCommand::ExitReportScanner>(input.exitNonce);
    auto exitHandled = std::make_shared<bool>(false);
    // A complete command runs as given, without our report after it, so only the end of its
    // process tells that it is over.
    const bool reportsExit = !input.exitNonce.isEmpty() && !o.command;
    view->setOnPtyData([this, weakSession, scanner, exitHandled, reportsExit](const QByteArray &chunk) {
        if (!weakSession)
            return;
        weakSession->receiveTerminalOutput(chunk);
        // The session is checked a second time because handling the output may have ended it.
        if (!reportsExit || !weakSession)
            return;
        // The flag is set at once, not in the queued step, so that a process end arriving in
        // between is not handled as a second exit.
        if (const std::optional<int> code = scanner->feed(chunk); code && !*exitHandled) {
            *exitHandled = true;
            // The scanner gives -1 for a report without a usable status, and this becomes no
            // value: 0 stays 0, 2 stays 2, -1 is later logged as ended without a code.
            const std::optional<int> status = *code >= 0 ? std::optional<int>(*code) : std::nullopt;
            QPointer<SessionManager> self(this);
            // Queued so that the handling starts after this output callback has returned: it may
            // end the session, and the view that is calling us belongs to that session.
            MainQueue::async([self, weakSession, status] {
                if (self && weakSession)
                    self->handleAgentExit(weakSession, status);
            });
        }
    });

    // 11. The state monitor reads the screen.
    {
        QPointer<AgentTerminalView> weakView(view);
        // The monitor may ask for the screen after the view is gone and then gets empty text.
        session->stateMonitor().setScreenProvider(
            [weakView] { return weakView ? weakView->currentScreenText() : QString(); });
    }

    // 17. Sandbox: decided before the session was made.

    // 18. Start-up wait.
    if (session->stateMonitor().reportsPromptReadiness())
        session->beginStartupWait();

    // 19. Process.
    const SessionLaunchCommand::Process process = SessionLaunchCommand::process(shell, shellCommand, env.value(QStringLiteral("PATH")));
    QString executable = process.program;
    QStringList arguments = process.arguments;
    // The finished shell command is wrapped as a whole, so everything the shell starts, the agent
    // included, runs inside the sandbox.
    if (sandbox) {
        QMap<QString, QString> inside = sandbox->environment;
        // Inserting a map replaces values whose keys are already there, so the agent's own sandbox
        // settings win over the general ones.
        inside.insert(agent->sandboxEnvironment());
        const SandboxCommand command =
            Sandbox::command(sandbox->rules, process.program, process.arguments, inside, sandbox->unsetVariables);
        // The initialiser of a static runs once per process, so the missing kernel feature is
        // logged with the first sandboxed session and not with each one.
        static const bool toldUnscoped = [] {
            if (!SandboxScope::available())
                Diag::log(DiagLevel::warning, QStringLiteral("sandbox_scope_unavailable"), QStringLiteral("Sandbox"),
                          QStringLiteral("the kernel has no Landlock scope (Linux 6.12): workers can reach abstract "
                                         "sockets such as an X server's"));
            return true;
        }();
        Q_UNUSED(toldUnscoped);
        executable = command.program;
        arguments = command.arguments;
        new SandboxOutbox(id, sandbox->layerFolder, ProductIdentity::current().configDirPath(), session,
                          sandbox->returnedFiles);
    }
    const QStringList envList = SessionEnvironment::toList(env);
    view->setOwnedDaemon(&AgentDaemons::endsWithItsTab);
    // A start error does not end the creation. The reason is logged and written into the terminal,
    // and the tab is registered below like any other, so that the owner can read it.
    if (const auto error = view->startProcess(executable, arguments, envList, QString())) {
        Diag::log(DiagLevel::error, QStringLiteral("process_launch_failed"), QStringLiteral("Session"), *error,
                  {{QStringLiteral("session"), uuidString(id)}, {QStringLiteral("agent"), agent->id()}});
        // Otherwise the tab stays blank with nothing said: a task too long for the kernel's
        // limit on one argument (128 KiB) was simply gone. Control characters of the text
        // (a shell path is the owner's) never reach the terminal as codes.
        QString reason = *error;
        // An escape or a line break in the text becomes a space, which leaves the colour codes
        // added below as the only control sequences around it.
        for (QChar &c : reason) {
            if (c.category() == QChar::Other_Control)
                c = QLatin1Char(' ');
        }
        view->showText(QByteArrayLiteral("\x1b[31m[quorvane] The session could not start: ") + reason.toUtf8()
                       + QByteArrayLiteral("\x1b[0m\r\n"));
    }

    // 20. Exit.
    if (plainShell) {
        view->setTmuxHintsEnabled(true);
        auto backoff = std::make_shared<ShellRelaunchBackoff>();
        QPointer<SessionManager> self(this);
        // Executable, arguments and environment are captured as copies, so a relaunched shell
        // starts exactly like the first one. The backoff object is shared by all these exits and
        // so can tell a shell that keeps failing from one the owner closed now and then.
        view->setOnProcessTerminated([self, weakSession, executable, arguments, envList, backoff](std::optional<int>) {
            if (self && weakSession)
                self->relaunchShell(weakSession, executable, arguments, envList, backoff);
        });
    } else {
        QPointer<SessionManager> self(this);
        // Covers what the exit report cannot: a shell that ended before it could print one, or a
        // command that has none.
        view->setOnProcessTerminated([self, weakSession, exitHandled](std::optional<int> code) {
            MainQueue::async([self, weakSession, exitHandled, code] {
                // The flag is read when the queued step runs. An exit report scanned in the
                // meantime therefore wins, and the agent's own status is used instead of that of
                // the shell around it.
                if (!self || !weakSession || *exitHandled)
                    return;
                *exitHandled = true;
                self->handleAgentExit(weakSession, code);
            });
        });
    }

    // 21. Monitors.
    const QString monitorDir = o.worktreePath.value_or(m_projectDir.value_or(QDir::currentPath()));
    // Told before start(), so that the monitor knows from its first look which conversation it
    // follows.
    if (o.knownAgentSessionID)
        session->stateMonitor().setResumedConversation(*o.knownAgentSessionID);
    session->stateMonitor().start(monitorDir);
    session->startUsageWatcher(monitorDir, chosenConversation);

    // 22. Register.
    registerSession(session, o.activate, o.dismissed);

    // 23. Record.
    if (!plainShell) {
        Diag::Details details = session->diagDetails();
        details.insert(QStringLiteral("resume"), o.knownAgentSessionID ? QStringLiteral("1") : QStringLiteral("0"));
        details.insert(QStringLiteral("sandboxed"), sandbox ? QStringLiteral("1") : QStringLiteral("0"));
        Diag::log(DiagLevel::info, QStringLiteral("session_start"), QStringLiteral("Session"),
                  QStringLiteral("agent session started"), details);
    }
    return session;
}

// Leaves two traces of the refusal: a log entry with the facts needed to find the cause, and a
// notification, since no tab will appear that could show the owner a message.
void SessionManager::refuseUnsandboxed(const QString &name, const AgentProvider &agent, const CreateOptions &o)
{
    const QString id = uuidString(o.id.value_or(QUuid()));
    Diag::log(DiagLevel::error, QStringLiteral("sandbox_profile_failed"), QStringLiteral("Sandbox"),
              QStringLiteral("the worker sandbox cannot be applied \u2014 the session is not started"),
              {{QStringLiteral("worktree"), o.worktreePath.value_or(QString())},
               {QStringLiteral("session"), id},
               {QStringLiteral("agent"), agent.id()},
               {QStringLiteral("sandbox_available"), Sandbox::isAvailable() ? QStringLiteral("1") : QStringLiteral("0")}});
    NotificationManager::shared().sendNotification(
        QStringLiteral("Session Not Started"),
        QChar(0x201C) + name + QChar(0x201D) + QStringLiteral(" must run in a sandbox, which could not be set up here, ")
            + QStringLiteral("so it was not started."),
        QStringLiteral("sandbox-refused-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

// The single end point of both exit routes; their shared flag keeps it to one call for each
// session started here. The state is settled first, then the parties are told one after the other.
void SessionManager::handleAgentExit(Session *session, std::optional<int> exitCode)
{
    // Set before the state, so that whoever reacts to the change to exited can already read the
    // code.
    session->setExitCode(exitCode);
    session->setState(SessionState::exited);
    // Nothing more is typed: what waits in the queue is reported as failed.
    session->noteAgentEnded();
    // Only a code of 0 is a normal end. 1 or 130 is abnormal, and so is a missing code, which is
    // logged as "none".
    const bool abnormal = !exitCode || *exitCode != 0;
    Diag::Details details = session->diagDetails();
    details.insert(QStringLiteral("exit_code"), exitCode ? QString::number(*exitCode) : QStringLiteral("none"));
    if (abnormal) {
        Diag::log(DiagLevel::warning, QStringLiteral("agent_exited_abnormally"), QStringLiteral("Session"),
                  QStringLiteral("agent process exited with ")
                      + (exitCode ? QStringLiteral("code ") + QString::number(*exitCode)
                                  : QStringLiteral("no code (signal)")),
                  details);
    } else {
        Diag::log(DiagLevel::info, QStringLiteral("agent_exited"), QStringLiteral("Session"),
                  QStringLiteral("agent process exited"), details);
    }
    // Each of the calls below may lead to the session being closed and deleted, so the pointer is
    // tested after each one before the session is used again. A new step added here needs the same
    // test.
    QPointer<Session> alive(session);
    handleAgentExited(session);
    if (!alive)
        return;
    session->postChange(Session::sessionStateDidChange);
    if (!alive)
        return;
    notifyOrchestrator(session, OrchestratorNotify::Event::exited(exitCode));
    if (!alive)
        return;
    announceCrownDeath(session, exitCode);
    autosave(1.0);
}

void SessionManager::relaunchShell(Session *session, const QString &executable, const QStringList &arguments,
                                   const QStringList &environment, const std::shared_ptr<ShellRelaunchBackoff> &backoff)
{
    // A tab that left the list (closed) is not started again.
    if (!m_sessions.contains(session) || !session->terminalView())
        return;
    // The backoff object notes this exit and answers with a delay in seconds, or with nothing when
    // it is time to give up. The tab then stays open with a message in place of a shell.
    const std::optional<double> delay = backoff->noteExit(QDateTime::currentDateTimeUtc());
    if (!delay) {
        AgentTerminalView *view = session->terminalView();
        view->engine().feed(QByteArrayLiteral("\r\n\x1b[33m") + ShellRelaunchBackoff::gaveUpMessage().toUtf8()
                            + QByteArrayLiteral("\x1b[0m\r\n"));
        // The text went straight into the engine and did not come from a process, so the view has
        // to announce the change itself for the message to be drawn.
        Q_EMIT view->screenChanged();
        Diag::log(DiagLevel::warning, QStringLiteral("shell_relaunch_stopped"), QStringLiteral("Session"),
                  QStringLiteral("shell keeps exiting at once; not restarted"), session->diagDetails());
        return;
    }
    QPointer<SessionManager> self(this);
    QPointer<Session> weakSession(session);
    // Seconds are rounded to whole milliseconds: 0.25 becomes 250.
    MainQueue::asyncAfter(int(std::lround(*delay * 1000)), [self, weakSession, executable, arguments, environment] {
        // The tab may have been closed during the wait. A closed session can still exist until its
        // deferred deletion, so a live pointer is not enough and the list is checked too.
        if (!self || !weakSession || !self->m_sessions.contains(weakSession.data()))
            return;
        if (AgentTerminalView *view = weakSession->terminalView())
            view->startProcess(executable, arguments, environment, QString());
    }, this);
}

// Treats three kinds of tab differently: a remote one is reconnected if its link is down, a
// mirrored one has its host link renewed, and a local one is closed and created anew.
void SessionManager::restartSession(const QUuid &id)
{
    Session *session = sessionWithId(id);
    if (!session)
        return;
    if (session->remote()) {
        // reconnectRemote() returns a callable, which may be empty; hence the test before it is
        // fetched again and run. A remote tab that is still connected is left alone.
        if (session->isRemoteDisconnected() && session->reconnectRemote())
            session->reconnectRemote()();
        return;
    }
    // The host keeps a mirrored session; only its link is reconnected.
    if (const auto binding = session->hostBinding(); binding && binding->link) {
        if (HostClient *client = binding->link->client())
            client->reconnectNow();
        return;
    }
    // Copied before the close, which takes the session apart. Only name, folder and role are
    // carried over: the new session gets a new id, starts a new conversation and is appended at
    // the end of the list.
    CreateOptions options;
    options.name = session->name();
    options.worktreePath = session->worktreePath();
    options.role = session->role();
    // A shared reference, so that the provider outlives the session it came from.
    auto agent = session->agentRef();
    closeSession(m_sessions.indexOf(session));
    createSession(agent, options);
}

// --- remote tmux tabs ---

void SessionManager::stopRemoteAgent(const RemoteSessionSpec &spec,
                                     std::function<void(const RemoteStopOutcome &)> completion)
{
    // Delivers the outcome through the main queue on every path, so the caller's completion does
    // not run inside this call, even when the refusal is known at once. An empty completion is
    // allowed.
    const auto report = [completion](RemoteStopOutcome outcome) {
        if (completion)
            MainQueue::async([completion, outcome] { completion(outcome); });
    };
    const std::optional<RemoteHost> host = RemoteHostStore::shared().host(spec.hostID);
    if (!host) {
        report({RemoteStopOutcome::Kind::hostUnknown, -1, QStringLiteral("the host is not among the saved hosts")});
        return;
    }
    // No arguments means that the host entry or the session name was not accepted, and in that
    // case ssh is not started.
    const std::optional<QStringList> arguments = RemoteCommand::killSSHArguments(*host, spec.tmuxSession, UserHome::path());
    // The host's label for messages: its trimmed name, or the host address when the name is empty
    // or only spaces.
    const QString hostName = host->name.trimmed().isEmpty() ? host->host : host->name.trimmed();
    if (!arguments) {
        // The owner reads the entry's own validation text where there is one.
        const QString why = host->validationError().value_or(QStringLiteral("unsafe session name"));
        SystemLog::write(SystemLog::Level::Warning, QStringLiteral("Remote"),
                         QStringLiteral("[Remote] kill-session refused for %1: %2").arg(hostName, why));
        report({RemoteStopOutcome::Kind::refused, -1, why});
        return;
    }
    // Copied because spec is a reference that may be gone by the time ssh ends.
    const QString tmuxSession = spec.tmuxSession;
    ProcessRunner::run(RemoteCommand::sshProgram(), *arguments, std::nullopt, std::nullopt, 20.0, nullptr,
                       [report, tmuxSession, hostName](const ProcessRunner::Result &result) {
                           // Only 0 counts as stopped. ssh passes on the exit status of the remote
                           // command and uses 255 for its own errors, so the code in a failed
                           // outcome helps to tell an unreachable host from a tmux that refused.
                           if (result.exitCode == 0) {
                               report({RemoteStopOutcome::Kind::stopped, 0, QString()});
                               return;
                           }
                           SystemLog::write(SystemLog::Level::Warning, QStringLiteral("Remote"),
                                            QStringLiteral("[Remote] kill-session %1 on %2 exited %3: %4")
                                                .arg(tmuxSession, hostName, QString::number(result.exitCode),
                                                     result.stdErr.trimmed()));
                           report({RemoteStopOutcome::Kind::failed, result.exitCode, result.stdErr.trimmed()});
                       });
}
