#include "Platform/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int g_writeFd = -1;
// When the oldest signal the main thread has not yet taken arrived (monotonic
// milliseconds, 0 when it has taken them all).
std::atomic<long long> g_unreadSince = 0;
static_assert(std::atomic<long long>::is_always_lock_free, "read in a signal handler");

long long monotonicMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Never 0, which means none unread.
    return (long long)(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 1;
}

void handleSignal(int signal)
{
    const int savedErrno = errno;
    const long long now = monotonicMs();
    long long since = 0;
    if (!g_unreadSince.compare_exchange_strong(since, now)
        && now - since >= TerminationSignals::unansweredSeconds * 1000) {
        // The main thread has not taken a signal sent long ago: it hangs, and nothing it
        // would do on the signal can run. The signal's own action ends the process; it
        // is blocked while this runs and taken as soon as this returns.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        ::raise(signal);
        errno = savedErrno;
        return;
    }
    const char byte = char(signal);
    if (g_writeFd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(g_writeFd, &byte, 1);
    }
    errno = savedErrno;
}

TerminationSignals *&instance()
{
    static TerminationSignals *signals = nullptr;
    return signals;
}
}

TerminationSignals::TerminationSignals()
    : QObject(QCoreApplication::instance())
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_fds) != 0)
        return;
    g_writeFd = m_fds[0];
    m_notifier = new QSocketNotifier(m_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPending);

    addSignal(SIGTERM);
    addSignal(SIGINT);
}

void TerminationSignals::addSignal(int signal)
{
    struct sigaction action = {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

void TerminationSignals::addSignalUnlessIgnored(int signal)
{
    struct sigaction current = {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return;
    addSignal(signal);
}

void TerminationSignals::install(std::function<void(int)> onSignal)
{
    if (!instance())
        instance() = new TerminationSignals;
    instance()->m_onSignal = std::move(onSignal);
}

void TerminationSignals::readPending()
{
    // The main thread answers: a later signal is no sign of a hang.
    g_unreadSince = 0;
    char bytes[16];
    for (;;) {
        const ssize_t count = ::read(m_fds[1], bytes, sizeof bytes);
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i) {
            if (m_onSignal)
                m_onSignal(int(bytes[i]));
        }
    }
}
