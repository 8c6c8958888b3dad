#pragma once
// A worker may leave a FIFO where the product reads a file of its: a read that opens it
// waits in open() until some writer comes. Runs the work on a thread of its own and waits
// for it; whichever way that went, a writer comes and goes on each FIFO, so that work
// still waiting there returns and the test can end.

#include <QStringList>

#include <functional>

namespace FifoWait {
// True when the work returned within the limit, before any writer came.
bool returnsWithin(const std::function<void()> &work, const QStringList &fifos, int limitMs = 30000);
// The same for work that must run on the calling thread (it touches the test's Qt
// objects): the writers come from a thread of their own once the limit has passed, and
// keep coming until the work has returned.
bool returnsHereWithin(const std::function<void()> &work, const QStringList &fifos, int limitMs = 30000);
}
