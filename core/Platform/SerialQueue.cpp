#include "SerialQueue.h"

#include "Platform/FatalSignalReport.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

// The blocks live in our own list, guarded by a mutex. With a Qt event loop on the
// thread, a posted call wakes it to drain the list; without one the thread waits on a
// condition variable. Either way the order is the order of submission.
struct SerialQueue::Private
{
    class Thread : public QThread
    {
    public:
        explicit Thread(Private *owner) : m_owner(owner) {}
        void runEventLoop() { exec(); }

    protected:
        void run() override { m_owner->run(); }

    private:
        Private *m_owner;
    };

    QString label;
    bool qtLoop = false;
    Thread thread{this};
    QObject *context = nullptr;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> blocks;
    std::multimap<Clock::time_point, std::function<void()>> delayed;
    bool stopping = false;

    void run()
    {
        // A stack overflow in a block still leaves a crash report.
        FatalSignalReport::armThread();
        if (qtLoop)
            thread.runEventLoop();
        else
            plainLoop();
        // Blocks queued while the loop ended still run: a store's last writes count.
        drain();
    }

    // Moves due delayed blocks into the list; returns the next deadline, if any.
    std::optional<Clock::time_point> promoteDue()
    {
        const auto now = Clock::now();
        while (!delayed.empty() && delayed.begin()->first <= now) {
            blocks.push_back(std::move(delayed.begin()->second));
            delayed.erase(delayed.begin());
        }
        if (delayed.empty())
            return std::nullopt;
        return delayed.begin()->first;
    }

    void drain()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard guard(lock);
                promoteDue();
                if (blocks.empty())
                    return;
                fn = std::move(blocks.front());
                blocks.pop_front();
            }
            fn();
        }
    }

    void plainLoop()
    {
        std::unique_lock guard(lock);
        for (;;) {
            const std::optional<Clock::time_point> next = promoteDue();
            if (!blocks.empty()) {
                std::function<void()> fn = std::move(blocks.front());
                blocks.pop_front();
                guard.unlock();
                fn();
                guard.lock();
                continue;
            }
            if (stopping)
                return;
            if (next)
                wake.wait_until(guard, *next);
            else
                wake.wait(guard);
        }
    }

    void post(std::function<void()> fn)
    {
        {
            std::lock_guard guard(lock);
            blocks.push_back(std::move(fn));
        }
        poke();
    }

    void poke()
    {
        if (qtLoop)
            QMetaObject::invokeMethod(context, [this] { drain(); }, Qt::QueuedConnection);
        else
            wake.notify_one();
    }
};

SerialQueue::SerialQueue(const QString &label)
    : d(std::make_unique<Private>())
{
    d->label = label;
    d->qtLoop = QCoreApplication::instance() != nullptr;
    d->thread.setObjectName(label);
    d->context = new QObject;
    d->context->moveToThread(&d->thread);
    d->thread.start();
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard guard(d->lock);
        d->stopping = true;
    }
    if (d->qtLoop) {
        // Queued behind the blocks already posted, so they run before the loop ends.
        QThread *thread = &d->thread;
        QMetaObject::invokeMethod(d->context, [thread] { thread->quit(); }, Qt::QueuedConnection);
    } else {
        d->wake.notify_one();
    }
    d->thread.wait();
    delete d->context;
}

QString SerialQueue::label() const
{
    return d->label;
}

void SerialQueue::async(std::function<void()> fn)
{
    d->post(std::move(fn));
}

void SerialQueue::asyncAfter(int milliseconds, std::function<void()> fn)
{
    {
        std::lock_guard guard(d->lock);
        d->delayed.emplace(Clock::now() + std::chrono::milliseconds(qMax(0, milliseconds)), std::move(fn));
    }
    if (d->qtLoop) {
        // The loop sleeps in Qt; a timer on the thread wakes it at the deadline.
        QMetaObject::invokeMethod(d->context, [this, milliseconds] {
            QTimer::singleShot(qMax(0, milliseconds), d->context, [this] { d->drain(); });
        }, Qt::QueuedConnection);
    } else {
        d->wake.notify_one();
    }
}

void SerialQueue::sync(const std::function<void()> &fn)
{
    if (isCurrent()) {
        fn();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneWake;
    bool done = false;
    d->post([&] {
        fn();
        std::lock_guard guard(doneLock);
        done = true;
        doneWake.notify_one();
    });
    std::unique_lock guard(doneLock);
    doneWake.wait(guard, [&] { return done; });
}

bool SerialQueue::isCurrent() const
{
    return QThread::currentThread() == &d->thread;
}

QObject *SerialQueue::context() const
{
    return d->context;
}
