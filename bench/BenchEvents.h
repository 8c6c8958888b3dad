#pragma once
// Waiting in a bench that drives the application's own objects: the event loop turns
// until the condition holds or the time is up.

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

inline bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}
