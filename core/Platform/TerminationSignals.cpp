#include "Platform/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int g_writeFd = -1;

void handleSignal(int signal)
{
    const int savedErrno = errno;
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

void TerminationSignals::install(std::function<void(int)> onSignal)
{
    if (!instance())
        instance() = new TerminationSignals;
    instance()->m_onSignal = std::move(onSignal);
}

void TerminationSignals::readPending()
{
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
