/*
 * Sorts the states into busy and waiting in one pass; a single busy session is enough to hide the
 * waiting count.
 */
#include "MenuBarStatusModel.h"

namespace {
QString agents(int number, const char *doing)
{
    return QString::number(number) + QStringLiteral(" agent") + (number == 1 ? QString() : QStringLiteral("s"))
        + QLatin1Char(' ') + QString::fromUtf8(doing);
}
}

MenuBarStatusModel::Summary MenuBarStatusModel::summary(const QList<SessionState> &states)
{
    int busy = 0;
    int waiting = 0;
    for (const SessionState state : states) {
        if (sessionStateIsBusy(state))
            ++busy;
        else if (state == SessionState::userInput || state == SessionState::needsAttention)
            ++waiting;
    }
    // With 2 busy and 3 waiting the item shows 2 and "2 agents working"; the 3 stay out until no
    // session is busy.
    if (busy > 0)
        return {QStringLiteral("play.circle.fill"), busy, agents(busy, "working")};
    if (waiting > 0)
        return {QStringLiteral("exclamationmark.circle.fill"), waiting, agents(waiting, "waiting for you")};
    return {QStringLiteral("pawprint"), 0, QStringLiteral("Quorvane \u2014 all quiet")};
}
