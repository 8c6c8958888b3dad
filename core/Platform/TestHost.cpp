#include "TestHost.h"

#include <QHostAddress>
#include <QUrl>

#include <atomic>

namespace {
std::atomic<bool> g_active{false};

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}
}

bool TestHost::isActive()
{
    return g_active.load(std::memory_order_relaxed);
}

void TestHost::setActive(bool active)
{
    g_active.store(active, std::memory_order_relaxed);
}

bool TestHost::isTestLoopbackURL(const QUrl &url)
{
    return isActive() && url.scheme() == QLatin1String("http") && isLoopbackHost(url.host());
}
