/*
 * Chooses the public key that vouches for updates: a stored test key wins while a test host is
 * active, otherwise the compiled-in text is decoded on each call.
 */
#include "Updates/UpdateKey.h"

#include "Platform/Ed25519Signature.h"
#include "Platform/TestHost.h"

#include <mutex>

#ifndef QRVN_UPDATE_PUBLIC_KEY
#define QRVN_UPDATE_PUBLIC_KEY ""
#endif

namespace {
std::mutex g_lock;
QByteArray g_testKey;
}

QByteArray UpdateKey::configured()
{
    return QByteArray(QRVN_UPDATE_PUBLIC_KEY);
}

QByteArray UpdateKey::current()
{
    {
        std::lock_guard lock(g_lock);
        if (!g_testKey.isEmpty() && TestHost::isActive())
            return g_testKey;
    }
    return Ed25519Signature::rawPublicKey(configured());
}

bool UpdateKey::setForTesting(const QByteArray &rawKey)
{
    // Only the size is checked: current() returns these bytes undecoded.
    if (!TestHost::isActive() || (!rawKey.isEmpty() && rawKey.size() != 32))
        return false;
    std::lock_guard lock(g_lock);
    g_testKey = rawKey;
    return true;
}
