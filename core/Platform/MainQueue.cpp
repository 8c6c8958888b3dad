#include "MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

bool MainQueue::isMainThread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void MainQueue::async(std::function<void()> fn)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void MainQueue::asyncAfter(int milliseconds, std::function<void()> fn, QObject *context)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    QObject *target = context ? context : app;
    // The timer must be created on the thread that owns the target's event loop.
    QMetaObject::invokeMethod(app, [target, milliseconds, fn = std::move(fn)]() mutable {
        QTimer::singleShot(milliseconds, target, std::move(fn));
    }, Qt::QueuedConnection);
}

void MainQueue::sync(const std::function<void()> &fn)
{
    auto *app = QCoreApplication::instance();
    if (!app || isMainThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}
