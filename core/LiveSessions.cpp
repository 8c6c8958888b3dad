/*
 * Filters sessions down to those whose agent would end, words a warning that names them and puts
 * it to the owner in a dialog. The list from agentsIn is what confirm expects, and confirm takes
 * its text from endingText. The stored quit preference stands apart: confirm neither reads nor
 * writes it, so a caller checks confirmsQuit beforehand and passes a dontAskAgain answer on to
 * setConfirmsQuit.
 */
#include "LiveSessions.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Platform/DialogPresenter.h"
#include "Platform/UserDefaults.h"
#include "Session.h"

#include <QStringList>

QList<Session *> LiveSessions::agentsIn(const QList<Session *> &sessions)
{
    QList<Session *> agents;
    for (Session *session : sessions) {
        if (!session || session->hostBinding() || session->remote() || session->agent().id() == QLatin1String("shell"))
            continue;
        // An agent that has ended leaves its tab's login shell running: nothing of the
        // agent is left to end with the tab.
        if (session->state() == SessionState::exited)
            continue;
        // No terminal view counts as no running process, so such a session is left out.
        const AgentTerminalView *view = session->terminalView();
        if (view && view->isProcessRunning())
            agents << session;
    }
    return agents;
}

QString LiveSessions::endingText(const QList<Session *> &agents)
{
    QStringList names;
    for (const Session *session : agents)
        names << QStringLiteral("“") + session->name() + QStringLiteral("”");
    // One name gets a sentence of its own. An empty list would read "0 agents are still running",
    // which confirm avoids by returning before it asks for the text.
    if (names.size() == 1)
        return names.first() + QStringLiteral(" is still running and will end.");
    return QString::number(names.size()) + QStringLiteral(" agents are still running and will end: ")
           + names.join(QStringLiteral(", ")) + QLatin1Char('.');
}

LiveSessions::Answer LiveSessions::confirm(const QList<Session *> &agents, const Question &question, QWidget *over)
{
    if (agents.isEmpty())
        return Answer{true, false};
    DialogPresenter::Alert alert;
    alert.message = question.message;
    alert.informativeText = question.preamble.isEmpty() ? endingText(agents)
                                                        : question.preamble + QLatin1Char(' ') + endingText(agents);
    alert.buttons = {question.confirmTitle, QStringLiteral("Cancel")};
    alert.destructiveButton = 0;
    alert.cancelButton = 1;
    alert.style = DialogPresenter::Style::warning;
    if (question.offerDontAsk)
        alert.checkbox = DialogPresenter::Alert::CheckBox{QStringLiteral("Don't ask again"), false};
    const DialogPresenter::FieldAnswer answer = DialogPresenter::shared().runFieldAlert(alert, over);
    // Button 0 is the confirm title. A box ticked before Cancel is dropped, so backing out does
    // not switch the question off.
    return Answer{answer.button == 0, answer.button == 0 && answer.checked};
}

namespace {
const QString kConfirmQuit = QStringLiteral("quorvane.quit.confirmLiveAgents");
}

bool LiveSessions::confirmsQuit()
{
    // No stored value counts as yes, so the question is on from the start.
    return UserDefaults::standard().boolValue(kConfirmQuit).value_or(true);
}

void LiveSessions::setConfirmsQuit(bool confirm)
{
    UserDefaults::standard().setValue(kConfirmQuit, confirm);
}
