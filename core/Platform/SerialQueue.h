#pragma once
// A serial work queue with its own thread, labelled like "com.quorvane.diag". Blocks run
// one at a time, in submission order, on that thread; the thread is named after the label.

#include <QString>

#include <functional>
#include <memory>

class QObject;
class QThread;

class SerialQueue
{
public:
    explicit SerialQueue(const QString &label);
    ~SerialQueue(); // runs what is queued, then joins the thread
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    QString label() const { return m_label; }
    void async(std::function<void()> fn);
    void asyncAfter(int milliseconds, std::function<void()> fn);
    // Waits for fn; runs it at once when called from the queue's own thread.
    void sync(const std::function<void()> &fn);
    bool isCurrent() const;
    // An object living on the queue's thread, for timers and notifiers created there.
    QObject *context() const { return m_context; }

private:
    QString m_label;
    QThread *m_thread = nullptr;
    QObject *m_context = nullptr;
};
