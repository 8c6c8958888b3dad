#pragma once
// Waiting in a bench that drives the application's own objects (the event loop turns
// until the condition holds or the time is up), and the host it drives started so.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>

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

// Starts `quorvane host` from the executable, in the environment given (none: this
// process's), and waits until it listens; its log so far goes to `log`.
inline bool startHost(QProcess &host, const QByteArray &executable, QByteArray &log,
                      const QProcessEnvironment &environment = {})
{
    host.setProcessChannelMode(QProcess::SeparateChannels);
    if (!environment.isEmpty())
        host.setProcessEnvironment(environment);
    host.start(QString::fromLocal8Bit(executable), {QStringLiteral("host")});
    return waitFor([&] {
        log += host.readAllStandardError();
        return log.contains("running (listening at ");
    }, 20000);
}
