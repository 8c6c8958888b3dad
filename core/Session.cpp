/*
 * Runs one agent session around its terminal: follows the agent's state and types texts into it
 * when it can take them. Output enters through receiveTerminalOutput and feeds the state monitor,
 * whose reports arrive in stateChanged, which releases or drops held texts. A text enters through
 * sendText, is held by the queue or goes to m_pendingWrites, and pumpWrites types them one by one,
 * checked against the screen or directly. A session bound to a host passes its texts to the host
 * link instead. Notices and callbacks may destroy the session, so code that goes on after one
 * checks a QPointer to itself first.
 */
#include "Session.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/EchoVerifiedSubmit.h"
#include "Agent/Terminal/InputBoxEcho.h"
#include "Agent/Terminal/NullStateMonitor.h"
#include "Agent/Watchers/UsageWatching.h"
#include "Diagnostics/TerminalTrace.h"
#include "Host/HostMode.h"
#include "Orchestration/AgentStartupFailureDetector.h"
#include "Orchestration/OrchTrace.h"
#include "Orchestration/OrchestratorNotify.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Remote/HostClient.h"
#include "SessionOwner.h"
#include "TerminalEngine.h"
#include "TextControls.h"
#include "WorktreeManager.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QTimer>

#include <climits>
#include <utility>

// The times of the last output and the last busy state, each copied in and out under one mutex, so
// that a reader on another thread gets a whole value. Held by shared pointer, so a holder may
// outlive the session.
class Session::ActivityStamps
{
public:
    std::optional<QDateTime> output() const
    {
        QMutexLocker lock(&m_lock);
        return m_output;
    }
    void setOutput(const QDateTime &at)
    {
        QMutexLocker lock(&m_lock);
        m_output = at;
    }
    std::optional<QDateTime> busy() const
    {
        QMutexLocker lock(&m_lock);
        return m_busy;
    }
    void setBusy(const QDateTime &at)
    {
        QMutexLocker lock(&m_lock);
        m_busy = at;
    }

private:
    mutable QMutex m_lock;
    std::optional<QDateTime> m_output;
    std::optional<QDateTime> m_busy;
};

namespace {
// Upper case without braces, the form in which diagnostics carry the session's id.
QString canonicalUuid(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QList<qint64> ticketsOf(const QList<SessionSendQueue::Item> &items)
{
    QList<qint64> tickets;
    for (const SessionSendQueue::Item &item : items)
        tickets.append(item.ticket);
    return tickets;
}
}

Session::Session(const QString &name, const std::optional<QString> &worktreePath, AgentRegistry::ProviderRef agent,
                 const std::optional<QUuid> &id, std::unique_ptr<AgentStateMonitor> stateMonitor, QObject *parent)
    : QObject(parent),
      m_id(id.value_or(QUuid::createUuid())),
      m_name(cleanName(name)),
      m_worktreePath(worktreePath),
      m_activityStamps(std::make_shared<ActivityStamps>()),
      m_agent(std::move(agent)),
      m_stateMonitor([&]() -> std::unique_ptr<AgentStateMonitor> {
          // A monitor passed in wins over the agent's own.
          if (stateMonitor)
              return std::move(stateMonitor);
          // Members are initialised in the order the class declares them, so m_id and m_agent must
          // be declared ahead of m_stateMonitor, or this would use them before they exist.
          if (auto made = m_agent->makeStateMonitor(m_id))
              return made;
          return std::make_unique<NullStateMonitor>();
      }()),
      m_clock(&QDateTime::currentDateTimeUtc)
{
    QPointer<Session> self(this);
    m_stateMonitor->setOnStateChange([self](SessionState state) {
        if (self)
            self->stateChanged(state);
    });
}

Session::~Session()
{
    // The view's hooks point back here; the process may still deliver its last output.
    if (m_terminalView) {
        m_terminalView->setOnPtyData({});
        m_terminalView->setOnProcessTerminated({});
        m_terminalView->setOnOutputTap({});
    }
    // The view and the monitor are members, still alive while this body runs; clearing the
    // callback here stops a report from reaching a session that is half destroyed.
    m_stateMonitor->setOnStateChange({});
    PTYTrace::close(m_id);
}

// Makes a name fit on one line: each line break becomes a space, with CR LF counted as one, and
// characters that would upset the layout are dropped, so "a\r\nb" becomes "a b". It walks whole
// code points, so a character stored as a surrogate pair is judged and copied as one.
QString Session::cleanName(const QString &name)
{
    const QList<uint> scalars = name.toUcs4();
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (TextControls::breaksLine(c)) {
            if (c == U'\r' && i + 1 < scalars.size() && scalars[i + 1] == U'\n')
                ++i;
            out.append(QLatin1Char(' '));
        } else if (!TextControls::breaksLayout(c)) {
            out.append(QString::fromUcs4(&c, 1));
        }
    }
    return out;
}

void Session::setModel(const QString &model)
{
    const QString old = m_model;
    m_model = model;
    // The model is stored in any case, but traced only on a real change and not for a session
    // bound to a host.
    if (old != model && !m_hostBinding)
        PTYTrace::model(m_id, old, model);
}

void Session::setTerminalView(std::unique_ptr<AgentTerminalView> view)
{
    m_terminalView = std::move(view);
}

SessionOwner *Session::manager() const
{
    return m_manager.data();
}

void Session::setManager(SessionOwner *manager)
{
    m_manager = manager;
}

void Session::setUsageWatcher(std::unique_ptr<UsageWatching> watcher)
{
    m_usageWatcher = std::move(watcher);
}

std::optional<QDateTime> Session::lastOutputAt() const
{
    return m_activityStamps->output();
}

std::optional<QDateTime> Session::lastBusyAt() const
{
    return m_activityStamps->busy();
}

// Sends two notices, the specific one with the session's id and then the general sessionsDidChange
// without it. Listeners run code of their own, so a caller that touches the session afterwards
// needs a guard.
void Session::postChange(const QString &name)
{
    SessionOwner *object = m_manager.data();
    NotificationCenter::defaultCenter().post(name, object, {{sessionIDKey, QVariant::fromValue(m_id)}});
    NotificationCenter::defaultCenter().post(sessionsDidChange, object);
}

bool Session::isBusy() const
{
    return sessionStateIsBusy(m_state);
}

// A host binding is looked at first and its state is worked out afresh from the host client on
// every call; m_remoteLink counts only for a session with m_remote. A local session gives no
// value, which differs from a disconnected one.
std::optional<RemoteLinkState> Session::remoteLinkIfRemote() const
{
    if (m_hostBinding) {
        const HostProjectLink *link = m_hostBinding->link.data();
        const HostClient *client = link ? link->client() : nullptr;
        // Covers both a link that is gone and a link without a client.
        if (!client)
            return RemoteLinkState::disconnected(RemoteExit::connectionLost());
        switch (client->state()) {
        case HostClient::State::connecting:
            return RemoteLinkState::connecting();
        case HostClient::State::connected:
            // A connected client is not enough: until the link has synced, the session still shows
            // as connecting.
            return link->synced() ? RemoteLinkState::connected() : RemoteLinkState::connecting();
        default:
            return RemoteLinkState::disconnected(RemoteExit::connectionLost());
        }
    }
    if (m_remote)
        return m_remoteLink;
    return std::nullopt;
}

bool Session::isRemoteDisconnected() const
{
    // Looks at m_remote only. For a session bound to a host, remoteLinkIfRemote is the one that
    // tells whether the link is down.
    return m_remote && m_remoteLink.isDisconnected();
}

std::optional<QString> Session::remoteDescription() const
{
    if (!m_remote)
        return std::nullopt;
    QString status;
    switch (m_remoteLink.kind) {
    case RemoteLinkState::Kind::connecting:
        status = QStringLiteral("connecting");
        break;
    case RemoteLinkState::Kind::connected:
        status = QStringLiteral("connected");
        break;
    case RemoteLinkState::Kind::disconnected:
        // Only an ended agent has a wording of its own; a detached, failed or lost link all read
        // "disconnected".
        status = m_remoteLink.exit && m_remoteLink.exit->kind == RemoteExit::Kind::agentEnded
                     ? QStringLiteral("agent ended")
                     : QStringLiteral("disconnected");
        break;
    }
    return QStringLiteral("Remote: ") + m_remote->hostName + QLatin1Char(':') + m_remote->directory
           + QStringLiteral(" (") + status + QLatin1Char(')');
}

std::optional<QString> Session::effectiveWorkingDirectory() const
{
    // The folder of such a session is not one on this machine, so no local path is given and
    // resolveBranch does nothing for it.
    if (m_remote || m_hostBinding)
        return std::nullopt;
    if (m_worktreePath)
        return m_worktreePath;
    if (m_manager)
        return m_manager->projectDir();
    return std::nullopt;
}

// The order of the tests decides: a shell stays "shell" whatever its role, and a session with a
// parent orchestrator is a "worker" only when it is neither crown nor duty.
QString Session::diagRole() const
{
    if (m_agent->id() == QLatin1String("shell"))
        return QStringLiteral("shell");
    if (m_role == SessionRole::orchestrator)
        return QStringLiteral("crown");
    if (m_role == SessionRole::duty)
        return QStringLiteral("duty");
    if (m_parentOrchestratorId)
        return QStringLiteral("worker");
    return QStringLiteral("plain");
}

// Optional facts are left out rather than logged empty: a missing "remote" key means the session
// is not remote.
Diag::Details Session::diagDetails() const
{
    Diag::Details details{{QStringLiteral("session"), canonicalUuid(m_id)},
                          {QStringLiteral("agent"), m_agent->id()},
                          {QStringLiteral("role"), diagRole()}};
    if (m_branch && !m_branch->isEmpty())
        details.insert(QStringLiteral("branch"), *m_branch);
    if (!m_model.isEmpty())
        details.insert(QStringLiteral("model"), m_model);
    if (m_remote)
        details.insert(QStringLiteral("remote"), QStringLiteral("1"));
    if (HostMode::isActive())
        details.insert(QStringLiteral("host"), QStringLiteral("1"));
    return details;
}

// Takes each report of the monitor. It traces the change, stores the new state, arranges what
// should follow and leaves queue releases and notices to blocks on the main queue, so that typing
// and listeners do not run inside the monitor's callback. A report of the same state again is not
// filtered out: these steps then run once more.
void Session::stateChanged(SessionState newState)
{
    const SessionState old = m_state;
    // An exited agent's terminal may go on showing its fallback shell: no report from it
    // (a busy time-out, a "[y/n]" in shell output) may make the tab take text again.
    if (old == SessionState::exited && newState != SessionState::exited)
        return;
    // Any state but idle shows that the agent got past its launch, or ended, so the scan for
    // start-up failure texts closes; later output that merely quotes such a text is then not taken
    // for a failed start.
    if (newState != SessionState::idle) {
        if (AgentStartupFailureDetector *detector = startupFailure())
            detector->setClosed(true);
    }
    PTYTrace::state(m_id, sessionStateRawValue(old), sessionStateRawValue(newState));
    // The screen as the agent's turn ends, whole: the IN lines keep only the start of each
    // read's text, so the answer the owner saw may be in none of them.
    if (sessionStateIsBusy(old) && !sessionStateIsBusy(newState) && m_terminalView && PTYTrace::isEnabled())
        PTYTrace::screenAt(m_id, sessionStateRawValue(newState), m_terminalView->currentScreenText());
    // Set before the steps below, since waitsAtStartupConfirmation, isBusy and the queued blocks
    // go by the stored state.
    m_state = newState;
    if (sessionStateIsBusy(newState))
        m_activityStamps->setBusy(now());

    QPointer<Session> self(this);
    // An agent whose monitor cannot tell when its prompt is ready (Codex) may still show a
    // question before it: from then on texts wait, as they do for one that can.
    if (newState == SessionState::needsAttention && !m_sendQueue.startupSince
        && m_stateMonitor->attentionIsStartupQuestion())
        beginStartupWait();
    if (waitsAtStartupConfirmation() && !m_toldStartupConfirmation) {
        // Told once the question stays: Claude Code also shows passing offers beside its
        // first turn's spinner, which go by on their own.
        QTimer::singleShot(startupQuestionSettleMs, this, [self] {
            // All is checked again after the delay: the owner may have answered meanwhile, and
            // repeated reports may have started several timers, of which only the first to pass
            // may tell the orchestrator.
            if (!self || !self->waitsAtStartupConfirmation() || self->m_toldStartupConfirmation)
                return;
            self->m_toldStartupConfirmation = true;
            if (self->m_manager)
                self->m_manager->notifyOrchestrator(self, OrchestratorNotify::Event::waitingForOwner());
        });
    }
    // A turn has just ended: the agent went from busy back to its prompt. Coming to the prompt
    // from a state that is not busy does not count here and is left to the start-up step below.
    if (newState == SessionState::userInput && sessionStateIsBusy(old)) {
        m_agent->refreshLimits();
        MainQueue::async([self] {
            if (self)
                self->releaseSendQueue(QStringLiteral("returned-to-prompt"),
                                       [now = self->now()](SessionSendQueue &q) { return q.promptReturned(now); });
        });
    }
    // Any of these states proves that start-up is over, since an agent at work has passed its
    // first prompt. On a return from busy to the prompt this step is queued as well as the one
    // above, and each asks the queue its own question.
    if (newState == SessionState::generating || newState == SessionState::thinking
        || newState == SessionState::userInput) {
        // The queue is told which it was: an agent already generating has started but is not at
        // its prompt.
        const bool atPrompt = newState == SessionState::userInput;
        MainQueue::async([self, newState, atPrompt] {
            if (self)
                self->releaseSendQueue(QStringLiteral("startup-ready state=") + sessionStateRawValue(newState),
                                       [now = self->now(), atPrompt](SessionSendQueue &q) {
                                           return q.startupFinished(now, atPrompt);
                                       });
        });
    }
    // Nothing held can be delivered any more; dropSendQueue tells the senders.
    if (newState == SessionState::exited) {
        MainQueue::async([self] {
            if (self)
                self->dropSendQueue();
        });
    }
    MainQueue::async([self] {
        if (!self)
            return;
        if (SessionOwner *manager = self->m_manager.data())
            manager->reviewVisibility(self);
        // Checked again because reviewVisibility may have closed and destroyed the session.
        if (self)
            self->postChange(sessionStateDidChange);
    });
}

// Puts the session back to its beginning for a new connection. The state is set directly because
// stateChanged refuses to leave exited, which is where a session that lost its link stands.
void Session::noteRemoteConnecting()
{
    m_remoteLink = RemoteLinkState::connecting();
    m_stateMonitor->reset();
    m_state = SessionState::idle;
    // Texts wait for the prompt only if the monitor can report it.
    if (m_stateMonitor->reportsPromptReadiness())
        beginStartupWait();
    postChange(sessionStateDidChange);
}

// Ends a remote session by its process's exit code: 75 means detached and 0 that the agent ended,
// while 255 or no code at all counts as a lost connection. Any other code is a failure that keeps
// its number, so 127 becomes failed(127).
void Session::noteRemoteProcessEnded(std::optional<qint32> exitCode)
{
    RemoteExit exit = RemoteExit::connectionLost();
    if (exitCode && *exitCode == 75)
        exit = RemoteExit::detached();
    else if (exitCode && *exitCode == 0)
        exit = RemoteExit::agentEnded();
    else if (exitCode && *exitCode != 255)
        exit = RemoteExit::failed(*exitCode);

    Diag::Details details = diagDetails();
    details.insert(QStringLiteral("exit_code"), exitCode ? QString::number(*exitCode) : QStringLiteral("none"));
    details.insert(QStringLiteral("ending"), exit.caseName());
    Diag::log(DiagLevel::warning, QStringLiteral("remote_session_disconnected"), QStringLiteral("Remote"),
              QStringLiteral("remote session's link ended"), details);

    m_exitCode = exitCode;
    m_remoteLink = RemoteLinkState::disconnected(exit);
    // The state is set here without stateChanged, so the trace, the dropping of texts and the
    // notice that method would bring are done in this one. The state comes before dropSendQueue,
    // so a sender told of a dropped text finds the session already exited.
    PTYTrace::state(m_id, sessionStateRawValue(m_state), sessionStateRawValue(SessionState::exited));
    m_state = SessionState::exited;
    dropSendQueue();

    // The name comes from the owner's host list or a peer; it is drawn into the terminal.
    const QString host = m_remote ? cleanName(m_remote->hostName) : QStringLiteral("host");
    if (m_terminalView) {
        // The leading CR LF starts a fresh line wherever the agent left the cursor; the escape
        // codes turn the line yellow and then reset the colour.
        m_terminalView->showText(QByteArrayLiteral("\r\n\x1b[33m[quorvane] ") + exit.message(host).toUtf8()
                                 + QByteArrayLiteral("\x1b[0m\r\n"));
    }
    postChange(sessionStateDidChange);
    if (m_manager)
        m_manager->autosave(1.0);
}

// Finds the branch on a pool thread, as the search may take a while. The folder is read beforehand
// and copied into the job, which passes the QPointer along but looks through it only back on the
// main queue. A branch not found, or the same as before, changes nothing and posts nothing.
void Session::resolveBranch()
{
    const std::optional<QString> folder = effectiveWorkingDirectory();
    if (!folder)
        return;
    QPointer<Session> self(this);
    QThreadPool::globalInstance()->start([self, folder = *folder] {
        const std::optional<QString> branch = WorktreeManager::shared().detectDefaultBranch(folder);
        MainQueue::async([self, branch] {
            if (!self || !branch || branch == self->m_branch)
                return;
            self->m_branch = branch;
            self->postChange(sessionListDidChange);
        });
    });
}

// Makes the detector on the first call. The flag is kept apart from the pointer because make may
// give none, and that answer must stand instead of being asked for again on each chunk of output.
AgentStartupFailureDetector *Session::startupFailure()
{
    if (!m_startupFailureMade) {
        m_startupFailureMade = true;
        m_startupFailure = AgentStartupFailureDetector::make(m_agent->startupFailureMarkers());
        if (m_startupFailure) {
            // Texts given to the agent before the first output left their markers here; they are
            // handed over once and the list is emptied.
            for (const QString &marker : std::exchange(m_markersGivenToAgent, {}))
                m_startupFailure->disregardMarkersIn(marker);
        }
    }
    return m_startupFailure.get();
}

// Logs the marker the agent printed and, from the main queue, reports the session to the
// orchestrator as stalled at its start. It does not change the session's state.
void Session::reportStartupFailure(const QString &marker)
{
    OrchTrace::log(QStringLiteral("startup failure in ") + m_name + QStringLiteral(": CLI reported ") + marker);
    Diag::Details details = diagDetails();
    details.insert(QStringLiteral("marker"), marker);
    Diag::log(DiagLevel::error, QStringLiteral("agent_startup_failure"), QStringLiteral("Session"),
              QStringLiteral("agent CLI failed to start a session"), details);
    QPointer<Session> self(this);
    MainQueue::async([self] {
        if (self && self->m_manager)
            self->m_manager->notifyOrchestrator(self, OrchestratorNotify::Event::stalled(
                                                          AgentStallDetector::Reason::sessionStart));
    });
}

// Takes each chunk the terminal receives. The monitor goes first and may report a new state from
// within feed, which can close the start-up scan before it sees this chunk or lead to the
// session's destruction, hence the check after it. After exit the monitor gets no more output, as
// it may come from a fallback shell, but the time of last output is still kept.
void Session::receiveTerminalOutput(const QByteArray &chunk)
{
    QPointer<Session> self(this);
    if (m_state != SessionState::exited)
        m_stateMonitor->feed(chunk);
    if (!self)
        return;
    if (AgentStartupFailureDetector *detector = startupFailure()) {
        if (const std::optional<QString> marker = detector->feed(chunk))
            reportStartupFailure(*marker);
    }
    m_activityStamps->setOutput(now());
}

// Starts the wait for the agent's first prompt, or starts it over: calling it again moves
// startupSince to now and with it the deadline.
void Session::beginStartupWait()
{
    m_sendQueue.startupSince = now();
    armSendQueueTimeout();
}

// Keeps the start-up scan from taking our own text, echoed by the terminal, for a failure. Once
// the scan exists and is open, the text goes straight to it; before that only the markers found in
// the text are remembered, each once, and startupFailure hands them over.
void Session::noteTextGivenToAgent(const QString &text)
{
    if (m_startupFailureMade) {
        if (m_startupFailure && !m_startupFailure->closed())
            m_startupFailure->disregardMarkersIn(text);
        return;
    }
    // The scan is made at the first output, whose time starts its window: until then the
    // markers the text holds wait here.
    for (const QString &marker : m_agent->startupFailureMarkers()) {
        if (text.contains(marker) && !m_markersGivenToAgent.contains(marker))
            m_markersGivenToAgent.append(marker);
    }
}

// Accepts a text for the agent. The receipt gives its ticket and whether it is held; ticket 0
// means the session's host link is gone and the text went nowhere. A later failure is told by
// sessionSendDidFail under the same ticket.
Session::SendReceipt Session::sendText(const QString &text, bool submit)
{
    // Echoed in the terminal within the start-up scan's window: a task that quotes the
    // tool's failure text ("fix the FS_PERMISSION_DENIED error") told the crown the worker
    // never started.
    noteTextGivenToAgent(text);
    // The text goes to the link as given: neither typableText nor this session's queue takes part.
    if (m_hostBinding) {
        if (HostProjectLink *link = m_hostBinding->link.data())
            return {link->send(m_id, text, submit), false};
        return {0, false};
    }
    // The text is cleaned before it is queued, so a held text needs no cleaning on release. The
    // queue decides between holding and typing, and is told whether the agent is free right now.
    const SessionSendQueue::Verdict verdict = m_sendQueue.enqueue(typableText(text), submit, now(), !isBusy());
    // Passed to the trace with the text, since a terminal with echo off is often reading a
    // password.
    const bool echoOff = m_terminalView && m_terminalView->isEchoOff();
    if (verdict.kind == SessionSendQueue::Verdict::Kind::hold) {
        PTYTrace::queueHeld(m_id, verdict.item.ticket, verdict.item.text, echoOff);
        postChange(sessionSendQueueDidChange);
        return {verdict.item.ticket, true};
    }
    PTYTrace::queueWrite(m_id, verdict.item.ticket, verdict.item.text, echoOff);
    // write may queue the text behind another one or report it failed; the receipt below only says
    // that the queue did not hold it.
    write(verdict.item);
    armSendQueueTimeout();
    return {verdict.item.ticket, false};
}

// Takes back a text that is still held. False means that the queue no longer has it, so it may
// already be typed. No failure notice follows, as the caller knows what it withdrew.
bool Session::withdrawHeld(qint64 ticket)
{
    if (!m_sendQueue.withdraw(ticket))
        return false;
    PTYTrace::queueDrain(m_id, {ticket});
    postChange(sessionSendQueueDidChange);
    return true;
}

// Tells the queue that a local command's output was recorded, with the record's own time if it had
// one, and types what the queue frees in return. In the trace a missing time reads "nil".
void Session::noteLocalCommandOutput(const std::optional<QDateTime> &recordedAt)
{
    const QString stamp = recordedAt ? recordedAt->toUTC().toString(Qt::ISODate) : QStringLiteral("nil");
    const bool atPrompt = !isBusy();
    releaseSendQueue(QStringLiteral("stdout-record ts=") + stamp, [&](SessionSendQueue &q) {
        return q.localCommandOutput(recordedAt, now(), atPrompt);
    });
}

// True for an agent whose submits are checked by echo and for one whose input line can be found by
// its marker; makeEchoSubmit tells the two apart.
bool Session::typesWithEcho() const
{
    return m_agent->verifiesSubmitByEcho() || !m_agent->inputLineMarker().isEmpty();
}

// False without a terminal as well, so the time-out then treats the texts as not typable.
bool Session::showsInputBox() const
{
    return m_terminalView && InputBoxEcho::snapshot(m_terminalView->currentScreenText()).has_value();
}

// The common way out of the queue: `step` changes the queue and returns the texts that are now
// free, in the order to type them. With `typable` false, after exit or without a terminal, each is
// reported as failed instead. When nothing is freed it returns without arming the time-out, so a
// timer already running stays valid.
void Session::releaseSendQueue(const QString &reason,
                               const std::function<QList<SessionSendQueue::Item>(SessionSendQueue &)> &step,
                               bool typable)
{
    const QList<SessionSendQueue::Item> items = step(m_sendQueue);
    if (items.isEmpty())
        return;
    PTYTrace::queueRelease(m_id, reason, ticketsOf(items));
    QPointer<Session> self(this);
    for (const SessionSendQueue::Item &item : items) {
        if (!typable || m_state == SessionState::exited || !m_terminalView) {
            postSendFailed(item.ticket);
            if (!self)
                return;
            continue;
        }
        // Appending and pumping one by one keeps the order: while an earlier text is still being
        // submitted, pumpWrites returns at once and the rest gather in m_pendingWrites.
        m_pendingWrites.append(item);
        pumpWrites();
        if (!self)
            return;
    }
    armSendQueueTimeout();
    postChange(sessionSendQueueDidChange);
}

// Tells the queue that this ticket will bring no reaction from the agent, so that texts held
// behind it do not wait for one.
void Session::releaseAfterFailedSend(qint64 ticket)
{
    const bool atPrompt = !isBusy();
    releaseSendQueue(QStringLiteral("send-failed ticket=") + QString::number(ticket), [&](SessionSendQueue &q) {
        return q.sendFailed(ticket, now(), atPrompt);
    });
}

// Gives up every text not yet typed, both those released and waiting their turn and those still
// held. Both lists are emptied before the first notice goes out, so a listener that sends again in
// answer does not have its new text swept away by this call.
void Session::dropSendQueue()
{
    const QList<qint64> pending = ticketsOf(m_pendingWrites);
    m_pendingWrites.clear();
    const QList<qint64> tickets = ticketsOf(m_sendQueue.held);
    m_sendQueue.clear();
    // Dropped texts were never typed: their senders hear so.
    QPointer<Session> self(this);
    for (const qint64 ticket : pending + tickets) {
        postSendFailed(ticket);
        if (!self)
            return;
    }
    // Only held texts concern the queue's trace and its change notice; the pending ones had left
    // the queue earlier.
    if (tickets.isEmpty())
        return;
    PTYTrace::queueDrain(m_id, tickets);
    postChange(sessionSendQueueDidChange);
}

// Stops the monitor and fails the waiting texts, but leaves m_state as it is.
void Session::noteAgentEnded()
{
    m_agentEnded = true;
    m_stateMonitor->stop();
    dropSendQueue();
}

// Reduces a text to what may be typed into a terminal. CR, CR LF and the Unicode line and
// paragraph separators become a newline, tab and newline stay, and other control characters are
// dropped. Only the control character itself goes: "a\r\nb" followed by ESC [ Z comes out as "a",
// a newline and "b[Z".
QString Session::typableText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\r') {
            out += QLatin1Char('\n');
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
        } else if (c == 0x85 || c == 0x2028 || c == 0x2029) {
            out += QLatin1Char('\n');
        } else if (c == u'\n' || c == u'\t' || !(c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
            // The program reads every other control as a key: ESC [ 2 0 1 ~ would end a
            // bracketed paste early and run the rest, ESC [ Z cycles a permission mode,
            // 0x03 interrupts.
            out += text.at(i);
        }
    }
    return out;
}

void Session::postSendFailed(qint64 ticket)
{
    NotificationCenter::defaultCenter().post(
        sessionSendDidFail, m_manager.data(),
        {{QString(sessionIDKey), QVariant::fromValue(m_id)}, {QString(ticketKey), ticket}});
}

// Each arming takes a new generation number, and a timer that finds a newer one does nothing, so
// at most one timer counts. The number rises before the deadline is read, so with no deadline left
// the older timers are void too.
void Session::armSendQueueTimeout()
{
    const qint64 generation = ++m_sendQueueTimeoutGeneration;
    const std::optional<QDateTime> deadline = m_sendQueue.deadline();
    if (!deadline)
        return;
    // A deadline already past gives 0, so the timer fires after the slack alone. A wait longer
    // than a timer can hold is cut to INT_MAX; it then fires early, releases nothing and is armed
    // again for the rest.
    const qint64 left = qMax<qint64>(0, now().msecsTo(*deadline)) + sendQueueTimeoutSlackMs;
    QPointer<Session> self(this);
    // A coarse timer of 20 s or more is rounded to whole seconds and may fire before the
    // deadline the queue reads from the clock; the wait then arms again below.
    QTimer::singleShot(int(qMin<qint64>(left, INT_MAX)), Qt::PreciseTimer, this, [self, generation] {
        if (!self || self->m_sendQueueTimeoutGeneration != generation)
            return;
        // The agent asks its owner something before its first prompt: the wait goes on
        // until the owner answered, however long that takes.
        if (self->waitsAtStartupConfirmation()) {
            self->beginStartupWait();
            return;
        }
        const bool atPrompt = !self->isBusy();
        // The agent never said it was ready. Its screen may show a first-run dialog or a
        // login menu, where a typed text and its Enter would pick an option: it is typed
        // only into an input box.
        const bool startupExpired = self->m_sendQueue.startupSince.has_value();
        // The screen is consulted only when the start-up wait ran out. In other waits the agent
        // has shown its prompt before, so the text is typed without looking.
        const bool typable = !startupExpired || self->showsInputBox();
        self->releaseSendQueue(QStringLiteral("timeout"), [now = self->now(), atPrompt](SessionSendQueue &q) {
            return q.expire(now, atPrompt);
        }, typable);
        // Nothing released means the deadline has not come yet by the session's clock: the
        // texts would otherwise stay held until some other event.
        if (self && self->m_sendQueueTimeoutGeneration == generation)
            self->armSendQueueTimeout();
    });
}

// Types a text the queue let through, or puts it behind those still waiting. Without a living
// agent or a terminal its sender is told at once.
void Session::write(const SessionSendQueue::Item &item)
{
    if (m_state == SessionState::exited || !m_terminalView) {
        postSendFailed(item.ticket);
        return;
    }
    m_pendingWrites.append(item);
    pumpWrites();
}

// Types pending texts in order until one has to be waited for. It is called after each addition,
// when a verified submit completes and after a delayed Enter, so whatever made it stop also starts
// it again.
void Session::pumpWrites()
{
    // One verified submit at a time, so that two texts never mix in the input box; and no
    // text between another's text and its Enter, where the Enter would submit both.
    if (m_activeSubmit || m_enterPending)
        return;
    QPointer<Session> self(this);
    while (!m_pendingWrites.isEmpty()) {
        const SessionSendQueue::Item item = m_pendingWrites.takeFirst();
        if (m_state == SessionState::exited || !m_terminalView) {
            // This text and all behind it fail together. The list is cleared before the notices,
            // since a listener may send again and thereby come back into this method.
            const QList<qint64> dropped = QList<qint64>{item.ticket} + ticketsOf(m_pendingWrites);
            m_pendingWrites.clear();
            for (const qint64 ticket : dropped) {
                postSendFailed(ticket);
                if (!self)
                    return;
            }
            return;
        }
        if (item.submit && typesWithEcho()) {
            if (auto submit = makeEchoSubmit(item)) {
                // Stored before start, because the submit may complete inside that call: its
                // completion empties m_activeSubmit, and storing it afterwards would leave a
                // finished submit blocking every later text.
                m_activeSubmit = submit;
                submit->start();
                if (!self)
                    return;
                scheduleScreenSnapshotsForTrace();
                // Empty when the submit finished within start, and then the loop goes on. If its
                // completion has already begun the next submit, that one is waited for.
                if (m_activeSubmit)
                    return;
                continue;
            }
        }
        // Reached for a text without Enter, for an agent whose input cannot be checked, and when
        // no echo submit could be made.
        writeUnverified(item);
        if (!self || m_enterPending)
            return;
    }
}

// Wires a submit that types the text, watches the screen for it and only then presses Enter. Its
// callbacks hold weak pointers to the view and the session, because it works over time and either
// may go first. The completion reports the outcome, frees the slot and starts the next text.
std::shared_ptr<EchoVerifiedSubmit> Session::makeEchoSubmit(const SessionSendQueue::Item &item)
{
    QPointer<AgentTerminalView> view(m_terminalView.get());
    QPointer<Session> self(this);
    EchoVerifiedSubmit::IO io;
    // Once the agent has ended its terminal shows the fallback shell: the submit sees no
    // terminal any more, and nothing of it (a retyped text, a blind Enter) reaches the shell.
    const auto agentGone = [self, view] { return !view || !self || self->m_state == SessionState::exited; };
    io.screen = [view, agentGone]() -> std::optional<QString> {
        if (agentGone())
            return std::nullopt;
        return view->currentScreenText();
    };
    io.send = [view, agentGone](const QByteArray &bytes) {
        if (!agentGone())
            view->sendViewInput(bytes);
    };
    io.bracketedPaste = [view] { return view && view->engine().isBracketedPasteMode(); };
    io.agentBusy = [self] { return self && self->isBusy(); };
    io.residue = m_boxResidue;
    io.unsentBytes = [view] { return view ? view->unsentInputBytes() : qsizetype(0); };
    // The snapshot by marker is set only for an agent that has an input line marker and does not
    // verify by echo; otherwise the submit keeps its own way of reading the screen.
    if (const QString marker = m_agent->inputLineMarker(); !m_agent->verifiesSubmitByEcho() && !marker.isEmpty())
        io.snapshot = [marker](const QString &screen) { return InputBoxEcho::lineSnapshot(screen, marker); };
    // Shared by the trace and the completion, so the diagnostics can name the last step even when
    // tracing is off.
    auto lastStep = std::make_shared<QString>();
    const QUuid id = m_id;
    const qint64 ticket = item.ticket;
    auto trace = [lastStep, id, ticket](const QString &event, const QString &detail) {
        *lastStep = event + QLatin1Char(' ') + detail;
        if (PTYTrace::isEnabled())
            PTYTrace::send(id, event, ticket, detail);
    };
    const Diag::Details stats = Diag::textStats(item.text);
    auto completion = [self, ticket, stats, lastStep](EchoVerifiedSubmit::Outcome outcome) {
        if (!self)
            return;
        // Moving the submit out frees the slot before any notice is sent or pumpWrites runs, both
        // of which may want to start the next one. The local pointer keeps the submit alive until
        // its own completion has returned.
        const std::shared_ptr<EchoVerifiedSubmit> finished = std::move(self->m_activeSubmit);
        const bool everSeen = finished && finished->everSeen();
        const bool boxChanged = finished && finished->boxChanged();
        Diag::Details details = self->diagDetails();
        for (auto it = stats.cbegin(); it != stats.cend(); ++it)
            details.insert(it.key(), it.value());
        details.insert(QStringLiteral("outcome"), EchoVerifiedSubmit::outcomeRawValue(outcome));
        details.insert(QStringLiteral("step"), *lastStep);
        const QString chat = QStringLiteral("Chat");
        // Every outcome but a confirmed one reaches the sender: a text left unconfirmed or
        // submitted blind may have vanished, and only its sender can decide to send again.
        switch (outcome) {
        case EchoVerifiedSubmit::Outcome::confirmed:
            break;
        case EchoVerifiedSubmit::Outcome::unconfirmed:
            Diag::log(DiagLevel::warning, QStringLiteral("send_unconfirmed"), chat,
                      QStringLiteral("message left the input box without confirmation"), details);
            self->postSendFailed(ticket);
            break;
        case EchoVerifiedSubmit::Outcome::blind:
            Diag::log(DiagLevel::warning, QStringLiteral("send_blind"), chat,
                      QStringLiteral("no input box recognised; message submitted unverified"), details);
            self->postSendFailed(ticket);
            break;
        case EchoVerifiedSubmit::Outcome::failed:
            // Say what the screen showed: a text drawn in the box (but never matched, or
            // never submitted) did reach it.
            Diag::log(DiagLevel::error, QStringLiteral("send_failed"), chat,
                      everSeen ? QStringLiteral("message reached the agent's input box but was not taken "
                                                "(echo-verified send gave up)")
                      : boxChanged
                          ? QStringLiteral("the agent's input box changed but never matched the message "
                                           "(echo-verified send gave up)")
                          : QStringLiteral("message never reached the agent's input box (echo-verified send gave up)"),
                      details);
            self->postSendFailed(ticket);
            // Only a failed or aborted submit lets the queue move on. After an unconfirmed or
            // blind one the agent may well have the text and still answer it.
            if (self)
                self->releaseAfterFailedSend(ticket);
            break;
        case EchoVerifiedSubmit::Outcome::aborted:
            Diag::log(DiagLevel::warning, QStringLiteral("send_aborted"), chat,
                      QStringLiteral("terminal went away mid-send"), details);
            // Nothing reached the agent; its sender must not count it as written.
            self->postSendFailed(ticket);
            if (self)
                self->releaseAfterFailedSend(ticket);
            break;
        }
        if (self)
            self->pumpWrites();
    };
    return EchoVerifiedSubmit::create(item.text, io, EchoVerifiedSubmit::Clock::main(),
                                      EchoVerifiedSubmit::Timing::standard(), trace, completion);
}

// Types a text without watching the screen. When the Enter is a write of its own it follows by
// timer, and m_enterPending holds back other texts until then.
void Session::writeUnverified(const SessionSendQueue::Item &item)
{
    if (m_state == SessionState::exited || !m_terminalView)
        return;
    const bool bracketed = m_terminalView->engine().isBracketedPasteMode();
    const QList<QByteArray> writes =
        sendTextWrites(item.text, item.submit, bracketed, m_agent->submitsTextAndEnterInOneWrite());
    m_terminalView->sendViewInput(writes.first());
    if (writes.size() > 1) {
        QPointer<AgentTerminalView> view(m_terminalView.get());
        const QByteArray second = writes.at(1);
        m_enterPending = true;
        QTimer::singleShot(separateEnterDelayMs, this, [this, view, second] {
            // Cleared even when the view is gone or the agent has exited, or pumpWrites would stay
            // blocked; the call below then fails the texts left waiting. The timer has the session
            // as its context, so it does not fire after the session's destruction.
            m_enterPending = false;
            // An agent that ended meanwhile left a shell behind that would run the text.
            if (view && m_state != SessionState::exited)
                view->sendViewInput(second);
            pumpWrites();
        });
    }
    scheduleScreenSnapshotsForTrace();
}

void Session::scheduleScreenSnapshotsForTrace()
{
    if (!PTYTrace::isEnabled() || !m_terminalView)
        return;
    AgentTerminalView *view = m_terminalView.get();
    PTYTrace::screensSoon(view, m_id, [view] { return view->currentScreenText(); });
}

// Splits a text into the writes to make. "hi" with submit gives "hi" and then a carriage return,
// or the single write "hi\r" with oneWrite; without submit it is one write and no Enter. In
// bracketed paste mode a text that is pasted whole is wrapped in ESC [200~ and ESC [201~, and the
// Enter stays outside them, since inside it would be part of the pasted text.
QList<QByteArray> Session::sendTextWrites(const QString &text, bool submit, bool bracketedPaste, bool oneWrite)
{
    QByteArray body = text.toUtf8();
    if (bracketedPaste && EchoVerifiedSubmit::pastesWhole(text))
        body = QByteArrayLiteral("\x1b[200~") + body + QByteArrayLiteral("\x1b[201~");
    if (!submit)
        return {body};
    if (oneWrite)
        return {body + '\r'};
    return {body, QByteArray(1, '\r')};
}
