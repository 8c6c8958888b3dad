#include "SessionVisibility.h"

#include "Session.h"

namespace {
bool isVisible(const Session *session)
{
    return !session->dismissedAt().has_value();
}

// The first visible index above `from` (or at it, when inclusive), else the nearest below.
qsizetype nearestVisible(qsizetype from, bool inclusive, const QList<Session *> &sessions)
{
    for (qsizetype i = inclusive ? from : from + 1; i < sessions.size(); ++i) {
        if (i >= 0 && isVisible(sessions.at(i)))
            return i;
    }
    for (qsizetype i = qMin(from, sessions.size()) - 1; i >= 0; --i) {
        if (isVisible(sessions.at(i)))
            return i;
    }
    return -1;
}
}

QString SessionVisibility::groupKey(const Session &session)
{
    return session.worktreePath().value_or(QStringLiteral("main"));
}

QList<qsizetype> SessionVisibility::groupedVisibleOrder(const QList<Session *> &sessions)
{
    QList<QString> keys;
    QList<QList<qsizetype>> groups;
    for (qsizetype i = 0; i < sessions.size(); ++i) {
        if (!isVisible(sessions.at(i)))
            continue;
        const QString key = groupKey(*sessions.at(i));
        const qsizetype g = keys.indexOf(key);
        if (g < 0) {
            keys.append(key);
            groups.append(QList<qsizetype>{i});
        } else {
            groups[g].append(i);
        }
    }
    QList<qsizetype> order;
    for (const QList<qsizetype> &group : groups)
        order.append(group);
    return order;
}

bool SessionVisibility::canDismiss(const Session &session)
{
    return isVisible(&session);
}

qsizetype SessionVisibility::activeIndexAfterDismissing(qsizetype dismissed, qsizetype active,
                                                       const QList<Session *> &sessions)
{
    if (dismissed != active)
        return active;
    return nearestVisible(active, false, sessions);
}

qsizetype SessionVisibility::activeIndexAfterRemoving(qsizetype removed, const QList<Session *> &sessions)
{
    return nearestVisible(removed, true, sessions);
}
