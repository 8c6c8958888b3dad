#pragma once
// A serial work queue with its own thread, labelled like "com.quorvane.diag". Blocks run
// one at a time, in submission order, on that thread; the thread is named after the label.
//
// Blocks do not travel as Qt events: the command-line modes (bridge, relay, rollback)
// log before any QCoreApplication exists, and Qt delivers no event without one.

#include <QString>

#include <functional>
#include <memory>

class QObject;

class SerialQueue
{
public:
    explicit SerialQueue(const QString &label);
    ~SerialQueue(); // runs what is queued, then joins the thread
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    QString label() const;
    void async(std::function<void()> fn);
    void asyncAfter(int milliseconds, std::function<void()> fn);
    // Waits for fn; runs it at once when called from the queue's own thread.
    void sync(const std::function<void()> &fn);
    bool isCurrent() const;
    // An object living on the queue's thread, for timers and notifiers created there.
    // Those are Qt events: they fire only when a QCoreApplication existed when the queue
    // was made (the thread then runs a Qt event loop between blocks).
    QObject *context() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
