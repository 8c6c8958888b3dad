#pragma once
// The sessions whose agent would end with a tab, a window or the application, and the
// question put to the owner before that happens: by name, so the owner knows what ends.

#include <QList>
#include <QString>

class QWidget;
class Session;

namespace LiveSessions {
// Agent tabs (not shell tabs) whose process runs on this computer and whose agent has not
// ended, in the given order; tmux on another computer and a host's sessions live on
// without us.
QList<Session *> agentsIn(const QList<Session *> &sessions);
// "“Claude 1” is still running and will end." or "3 agents are still running and will
// end: “A”, “B”, “C”."
QString endingText(const QList<Session *> &agents);

struct Question
{
    QString message;      // "Quit Quorvane?"
    QString confirmTitle; // "Quit"
    QString preamble;     // put before the ending text, may be empty
    bool offerDontAsk = false;
};
struct Answer
{
    bool goOn = false;
    bool dontAskAgain = false;
};
// Asks application-modal when `agents` is not empty; goOn without a question otherwise.
Answer confirm(const QList<Session *> &agents, const Question &question, QWidget *over);

// Whether quitting asks first while agents run: the user-defaults key
// "quorvane.quit.confirmLiveAgents", true unless the owner ticked "Don't ask again".
bool confirmsQuit();
void setConfirmsQuit(bool confirm);
}
