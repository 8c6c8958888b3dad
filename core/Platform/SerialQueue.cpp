#include "SerialQueue.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

SerialQueue::SerialQueue(const QString &label)
    : m_label(label)
{
    m_thread = new QThread;
    m_thread->setObjectName(label);
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
}

SerialQueue::~SerialQueue()
{
    // Blocks already queued still run: a store's last writes must reach the disk. A
    // plain quit() would leave them in the event queue, so the quit queues behind them.
    QThread *thread = m_thread;
    async([thread] { thread->quit(); });
    m_thread->wait();
    delete m_context;
    delete m_thread;
}

void SerialQueue::async(std::function<void()> fn)
{
    QMetaObject::invokeMethod(m_context, std::move(fn), Qt::QueuedConnection);
}

void SerialQueue::asyncAfter(int milliseconds, std::function<void()> fn)
{
    async([this, milliseconds, fn = std::move(fn)]() mutable {
        QTimer::singleShot(milliseconds, m_context, std::move(fn));
    });
}

void SerialQueue::sync(const std::function<void()> &fn)
{
    if (isCurrent()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(m_context, fn, Qt::BlockingQueuedConnection);
}

bool SerialQueue::isCurrent() const
{
    return QThread::currentThread() == m_thread;
}
