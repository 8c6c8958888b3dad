#include "Host/HostMode.h"

#include <atomic>

namespace {
std::atomic<bool> g_active{false};
}

bool HostMode::isActive()
{
    return g_active.load();
}

void HostMode::setActive(bool active)
{
    g_active.store(active);
}
