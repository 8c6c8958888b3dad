#include "FifoWait.h"

#include <QFile>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {
void visitEach(const QStringList &fifos)
{
    for (const QString &fifo : fifos) {
        const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    }
}
}

bool FifoWait::returnsWithin(const std::function<void()> &work, const QStringList &fifos, int limitMs)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    // No event loop turns meanwhile: what the work touches is the test's own to read after.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool returned = done.load();
    visitEach(fifos);
    worker.join();
    return returned;
}

bool FifoWait::returnsHereWithin(const std::function<void()> &work, const QStringList &fifos, int limitMs)
{
    std::atomic<bool> done{false};
    std::atomic<bool> late{false};
    std::thread rescuer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The work may open one FIFO after another: each gets its writer in turn.
        while (!done.load()) {
            late = true;
            visitEach(fifos);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    work();
    done = true;
    rescuer.join();
    return !late.load();
}
