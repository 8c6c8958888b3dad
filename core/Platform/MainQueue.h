#pragma once
// The main queue of the application: work handed here runs on the Qt main thread, in
// the order it was handed over.

#include <functional>

class QObject;

namespace MainQueue {
// Runs fn on the main thread's event loop later, even when called on the main thread.
void async(std::function<void()> fn);
// Runs fn on the main thread after the delay; dropped when context is destroyed first.
void asyncAfter(int milliseconds, std::function<void()> fn, QObject *context = nullptr);
// Runs fn on the main thread and waits for it; runs it at once when already there.
void sync(const std::function<void()> &fn);
bool isMainThread();
}
