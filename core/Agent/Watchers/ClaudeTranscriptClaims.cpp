/*
 * Registers, under one mutex, which watcher follows which transcript. A watcher takes an id from
 * newOwner, may announce its folder with seek, and ends that wait with a successful claim. release
 * drops the id from the live set but leaves its paths, so claim may take them over while
 * isClaimedByOther still reports them.
 */
#include "Agent/Watchers/ClaudeTranscriptClaims.h"

ClaudeTranscriptClaims &ClaudeTranscriptClaims::shared()
{
    static ClaudeTranscriptClaims claims;
    return claims;
}

ClaudeTranscriptClaims::Owner ClaudeTranscriptClaims::newOwner()
{
    const std::lock_guard lock(m_mutex);
    // Ids count up and are not reused, so a path left by a released owner cannot appear to belong
    // to a newer one.
    m_live.insert(++m_lastOwner);
    return m_lastOwner;
}

void ClaudeTranscriptClaims::seek(Owner owner, const QString &folder)
{
    const std::lock_guard lock(m_mutex);
    // A seek arriving after release would otherwise stay in m_seeking and make anotherSeeks answer
    // true for that folder from then on.
    if (m_live.contains(owner))
        m_seeking.insert(owner, folder);
}

bool ClaudeTranscriptClaims::claim(Owner owner, const QString &path)
{
    const std::lock_guard lock(m_mutex);
    const auto held = m_ownerOf.constFind(path);
    if (held != m_ownerOf.cend() && *held != owner && m_live.contains(*held))
        return false;
    m_ownerOf.insert(path, owner);
    m_seeking.remove(owner);
    return true;
}

// The lock is dropped on return, so the answer may be outdated by the time claim runs; claim's own
// result decides.
bool ClaudeTranscriptClaims::isClaimedByOther(Owner owner, const QString &path) const
{
    const std::lock_guard lock(m_mutex);
    const auto held = m_ownerOf.constFind(path);
    return held != m_ownerOf.cend() && *held != owner;
}

bool ClaudeTranscriptClaims::anotherSeeks(Owner owner, const QString &folder) const
{
    const std::lock_guard lock(m_mutex);
    for (auto it = m_seeking.cbegin(); it != m_seeking.cend(); ++it) {
        if (it.key() != owner && it.value() == folder)
            return true;
    }
    return false;
}

void ClaudeTranscriptClaims::release(Owner owner)
{
    const std::lock_guard lock(m_mutex);
    m_live.remove(owner);
    m_seeking.remove(owner);
}
