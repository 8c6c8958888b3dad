#include "MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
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
    // The timer must be created on the main thread; the context may be destroyed before
    // the hop arrives, in which case the work is dropped.
    QPointer<QObject> target = context ? context : app;
    QMetaObject::invokeMethod(app, [target, milliseconds, fn = std::move(fn)]() mutable {
        if (target)
            QTimer::singleShot(milliseconds, target.data(), std::move(fn));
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
