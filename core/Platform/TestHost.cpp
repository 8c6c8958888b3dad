#include "TestHost.h"

#include <atomic>

namespace {
std::atomic<bool> g_active{false};
}

bool TestHost::isActive()
{
    return g_active.load(std::memory_order_relaxed);
}

void TestHost::setActive(bool active)
{
    g_active.store(active, std::memory_order_relaxed);
}
