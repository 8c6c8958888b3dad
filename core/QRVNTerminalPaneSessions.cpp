// The pane's operations on one session: closing after the dialog its kind calls for,
// hiding, switching and renaming. Each takes the manager anew, and again after a dialog,
// and finds the session by its id then.

#include "Agent/Providers/AgentProvider.h"
#include "LiveSessions.h"
#include "NotificationManager.h"
#include "Platform/DialogPresenter.h"
#include "Remote/HostProjectLink.h"
#include "QRVNTerminalPane.h"
#include "Session.h"
#include "SessionCloseGuard.h"
#include "SessionManager.h"
#include "SessionVisibility.h"

#include <QPointer>

#include <algorithm>

namespace {
// Checked before each use of an index that comes from a caller or from the manager's active index.
// With three sessions 0 to 2 pass, while -1 and 3 do not; an empty list refuses every index.
bool inRange(const SessionManager &manager, qint64 index)
{
    return index >= 0 && index < manager.sessions().size();
}
}

// Closes without asking, so any question must be settled by the caller. The manager closes by
// index, and an index taken before a dialog may since point at another session, so it is looked up
// again from the id. An id that is no longer listed does nothing.
void QRVNTerminalPane::closeSessionById(const QUuid &id)
{
    SessionManager *manager = sessionManager();
    const QList<Session *> &sessions = manager->sessions();
    for (qint64 i = 0; i < sessions.size(); ++i) {
        if (sessions.at(i)->id() == id) {
            manager->closeSession(i);
            // Leaves at once, because closing may change the list this loop is walking.
            return;
        }
    }
}

void QRVNTerminalPane::closeActiveTab()
{
    // A selected file is the current tab even though the manager still has an active session, so
    // it is the file that gets closed.
    if (m_selectedFile) {
        requestCloseFile(*m_selectedFile);
        return;
    }
    SessionManager *manager = sessionManager();
    if (inRange(*manager, manager->activeSessionIndex()))
        requestCloseSession(manager->activeSessionIndex());
}

// Tries the kinds of session from the most specific down: one bound to a host with a link, a
// remote one in tmux, one the close guard warns about, then any other. Each branch returns, so the
// owner gets the question of one kind only.
void QRVNTerminalPane::requestCloseSession(qint64 index)
{
    SessionManager *manager = sessionManager();
    if (!inRange(*manager, index))
        return;
    Session *session = manager->sessions().at(index);
    // Id and name are copied now, because the session may be gone by the time a dialog returns.
    const QUuid id = session->id();
    const QString name = session->name();
    DialogPresenter &presenter = DialogPresenter::shared();

    HostProjectLink *link = manager->hostLink();
    // Both are needed. A bound session without a link also fails the hostBinding test of the
    // remote branch, so it ends up with the guard and the plain question below.
    if (session->hostBinding() && link) {
        requestEndOnHost(*session, *link);
        return;
    }

    if (const std::optional<RemoteSessionSpec> remote = session->remote(); remote && !session->hostBinding()) {
        DialogPresenter::Alert alert;
        alert.message = QStringLiteral("Close remote session “") + name + QStringLiteral("”?");
        alert.informativeText = QStringLiteral("The agent runs on ") + remote->hostName
                                + QStringLiteral(" inside tmux. Stop it there, or only close this tab and leave it "
                                                 "running (it cannot be reattached from a closed tab).");
        alert.buttons = {QStringLiteral("Stop on Host & Close"), QStringLiteral("Cancel"),
                         QStringLiteral("Close, Keep Running")};
        const int answer = presenter.runAlert(alert, window());
        // Answers follow the button order: 0 stops the agent and closes the tab, 1 cancels, 2 only
        // closes the tab. Reordering the buttons means changing these numbers too.
        if (answer == 1)
            return;
        // remote is a copy taken before the dialog, so the stop has what it needs even if the
        // session has gone meanwhile.
        if (answer == 0)
            stopOnHost(*remote);
        // The tab closes without waiting for the host: a stop that fails is told apart.
        closeSessionById(id);
        return;
    }

    // The guard is given the whole list as well as the session, so its verdict may depend on the
    // others. No warning does not mean no question: running agents are still asked about below.
    const std::optional<SessionCloseGuard::Warning> warning = SessionCloseGuard::warning(*session, manager->sessions());
    if (!warning) {
        // An agent mid-turn ends with its tab: the owner says so first, knowing which.
        LiveSessions::Question question;
        question.message = QStringLiteral("Close “") + name + QStringLiteral("”?");
        question.confirmTitle = QStringLiteral("Close");
        if (LiveSessions::confirm(LiveSessions::agentsIn({session}), question, window()).goOn)
            closeSessionById(id);
        return;
    }
    DialogPresenter::Alert alert;
    alert.message = warning->title;
    alert.informativeText = warning->message;
    alert.buttons = {warning->confirmTitle, QStringLiteral("Cancel")};
    // Only the confirm button closes; any other answer leaves the session as it is.
    if (presenter.runAlert(alert, window()) == 0)
        closeSessionById(id);
}

// Offers three outcomes: 0 asks the host to end the session, 1 changes nothing, and 2 dismisses
// the tab without sending the host a close request. The id and the host's name are copied first,
// since they are used after the dialog and in the late reply.
void QRVNTerminalPane::requestEndOnHost(const Session &session, HostProjectLink &link)
{
    SessionManager *manager = sessionManager();
    const QUuid id = session.id();
    const QString hostName = link.hostName();
    const QString hostText = QStringLiteral("It runs on ") + hostName
                             + QStringLiteral(". Ending it stops the agent there. Hide keeps it running (find it again "
                                              "in the sidebar or the hidden chip).");
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("End “") + session.name() + QStringLiteral("” on ") + hostName + QLatin1Char('?');
    const std::optional<SessionCloseGuard::Warning> warning = SessionCloseGuard::warning(session, manager->sessions());
    // The guard's warning, if there is one, goes above the host text with a blank line between
    // them, so one dialog covers both concerns.
    alert.informativeText = warning ? warning->message + QStringLiteral("\n\n") + hostText : hostText;
    alert.buttons = {QStringLiteral("End on Host"), QStringLiteral("Cancel"), QStringLiteral("Hide Tab")};
    const int answer = DialogPresenter::shared().runAlert(alert, window());
    if (answer == 2) {
        sessionManager()->dismissSession(id);
        return;
    }
    if (answer != 0)
        return;
    // The mirrored tab goes when the host drops the session from its list, not here.
    QPointer<QRVNTerminalPane> self(this);
    // The reply comes later, so the lambda holds its own copy of the host's name and a guarded
    // pointer to the pane. An empty error means success and needs no message; with the pane gone
    // there is no window to show a failure on.
    link.closeSession(id, [self, hostName](std::optional<HostClient::RequestError> error) {
        if (!error || !self)
            return;
        // Ended there meanwhile (from another desktop): what the owner asked is done.
        if (error->kind == HostClient::RequestError::Kind::host
            && error->hostText.startsWith(QLatin1String("no such session")))
            return;
        DialogPresenter::Alert failure;
        failure.message = QStringLiteral("Could not end it on ") + hostName;
        failure.informativeText = error->localizedDescription();
        DialogPresenter::shared().showSheet(failure, self->window(), {});
    });
}

void QRVNTerminalPane::stopOnHost(const RemoteSessionSpec &spec)
{
    // The lambda copies the spec and holds no pointer to the pane, so a failure is reported even
    // after the pane is gone. That is also why it goes out as a notification and not as a dialog
    // on a window.
    SessionManager::stopRemoteAgent(spec, [spec](const SessionManager::RemoteStopOutcome &outcome) {
        if (outcome.kind == SessionManager::RemoteStopOutcome::Kind::stopped)
            return;
        // The tab is already closed and cannot be reattached: the owner must learn the
        // agent may still be running there, and where to find it.
        QString body = QStringLiteral("The tmux session “") + spec.tmuxSession + QStringLiteral("” on ") + spec.hostName
                       + QStringLiteral(" may still be running.");
        if (!outcome.message.isEmpty())
            body += QLatin1Char(' ') + outcome.message.trimmed();
        NotificationManager::shared().sendNotification(QStringLiteral("Could not stop the agent on ") + spec.hostName,
                                                       body,
                                                       QStringLiteral("remote-stop-") + spec.tmuxSession);
    });
}

void QRVNTerminalPane::hideSession(qint64 index)
{
    SessionManager *manager = sessionManager();
    // No dialog comes between the check and the use, so the index still holds; it is turned into
    // an id because dismissSession works by id.
    if (inRange(*manager, index))
        manager->dismissSession(manager->sessions().at(index)->id());
}

void QRVNTerminalPane::hideActiveSession()
{
    // With a file in front, the active session is not the tab the owner is looking at, so nothing
    // is hidden.
    if (m_selectedFile)
        return;
    SessionManager *manager = sessionManager();
    if (Session *active = manager->activeSession())
        manager->dismissSession(active->id());
}

void QRVNTerminalPane::switchToSession(qint64 index)
{
    SessionManager *manager = sessionManager();
    if (!inRange(*manager, index))
        return;
    // Cleared before the switch, so whatever the switch sets off already finds no file selected.
    // An index out of range has returned earlier and leaves the file in front.
    m_selectedFile.reset();
    manager->switchTo(index);
    // Also when it was the active tab already: the owner may have scrolled it away.
    scrollActiveTabIntoView();
}

// The counterpart of switchToSession for callers that held on to a session while the list could
// change, such as the overflow menu. An unknown id leaves both the selected file and the active
// session alone.
void QRVNTerminalPane::revealSession(const QUuid &id)
{
    SessionManager *manager = sessionManager();
    const QList<Session *> &sessions = manager->sessions();
    for (qint64 i = 0; i < sessions.size(); ++i) {
        if (sessions.at(i)->id() == id) {
            m_selectedFile.reset();
            manager->switchTo(i);
            scrollActiveTabIntoView();
            return;
        }
    }
}

// The ordinal counts from zero through the visible tabs as they are grouped, not through the
// manager's list. With an order of 2, 0, ordinal 0 switches to index 2, ordinal 1 to index 0, and
// ordinal 2 does nothing.
void QRVNTerminalPane::switchToVisibleSession(qint64 ordinal)
{
    const QList<qsizetype> order = SessionVisibility::groupedVisibleOrder(sessionManager()->sessions());
    if (ordinal >= 0 && ordinal < order.size())
        switchToSession(order.at(ordinal));
}

void QRVNTerminalPane::promptRenameSession(qint64 index)
{
    SessionManager *manager = sessionManager();
    if (!inRange(*manager, index) || !window())
        return;
    const Session *session = manager->sessions().at(index);
    // The rename happens in the callback, when the index may no longer fit, so only the id is
    // carried over.
    const QUuid id = session->id();
    DialogPresenter::TextPrompt prompt;
    prompt.message = QStringLiteral("Rename Session");
    prompt.informativeText = QStringLiteral("Enter a new name for \"") + session->name() + QStringLiteral("\":");
    prompt.text = session->name();
    prompt.confirmTitle = QStringLiteral("Rename");
    QPointer<QRVNTerminalPane> weak(this);
    DialogPresenter::shared().promptText(prompt, window(), [weak, id](std::optional<QString> text) {
        // No text means there is no new name to apply, and the old one stays.
        if (!weak || !text)
            return;
        // Trimmed as the tab will show it: a name of nothing but control characters or
        // direction marks would leave a tab without a readable name.
        const QString trimmed = Session::cleanName(*text).trimmed();
        // all_of is true for an empty string, so an empty name counts as blank too. Direction
        // marks are not white space and survive trimming: a name of two U+200E is refused here,
        // while "a" followed by one is accepted.
        const bool blank = std::all_of(trimmed.cbegin(), trimmed.cend(), [](QChar c) {
            return c.category() == QChar::Other_Format;
        });
        if (!blank)
            weak->sessionManager()->renameSession(id, trimmed);
    });
}
