#pragma once
// SIGTERM and SIGINT turned into a call on the main thread: the handler only writes the
// signal number into a socket pair (the one thing safe to do there), and a socket
// notifier on the other end hands it to the event loop. A main thread that hangs never
// reads it, so a signal that comes while one sent at least `unansweredSeconds` before is
// still unread takes the signal's own action and ends the process, as it would without
// the handler; one that follows at once (systemd sends SIGHUP right behind SIGTERM) is
// only queued.

#include <QObject>

#include <functional>

class QSocketNotifier;

class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    // Installs the handlers once per process; `onSignal` runs on the main thread with the
    // signal number for every signal that arrives. Later calls only replace `onSignal`.
    static void install(std::function<void(int signal)> onSignal);
    // One more signal delivered the same way (after install). A handler, never SIG_IGN
    // or a blocked mask: those would pass to every child through exec.
    static void addSignal(int signal);
    // The same, unless the process was started with the signal ignored (SIGHUP under
    // nohup): whoever started it asked for the run to outlive that signal.
    static void addSignalUnlessIgnored(int signal);

    static constexpr int unansweredSeconds = 5;

private:
    TerminationSignals();
    void readPending();

    int m_fds[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
    std::function<void(int)> m_onSignal;
};
