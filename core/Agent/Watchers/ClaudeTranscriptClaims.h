#pragma once
// Which Claude Code transcripts the watchers of this process follow. Sessions of one
// working directory share one transcript folder, so "the newest file" alone would let a
// session follow its neighbour's conversation. A transcript another watcher follows or
// followed is never taken by searching (a closed session's conversation stays its own),
// and while a watcher of the folder still waits for its first transcript, a new file is
// left to it. Thread-safe; watchers call it from their own queues.

#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <mutex>

class ClaudeTranscriptClaims
{
public:
    using Owner = std::uint64_t;

    static ClaudeTranscriptClaims &shared();

    Owner newOwner();
    // The owner waits for its first transcript in folder.
    void seek(Owner owner, const QString &folder);
    // Takes path for owner unless another live owner follows it; an owner that is gone
    // gives it up (a resumed conversation is followed again).
    bool claim(Owner owner, const QString &path);
    // Whether another owner, live or gone, followed path.
    bool isClaimedByOther(Owner owner, const QString &path) const;
    bool anotherSeeks(Owner owner, const QString &folder) const;
    // The owner is gone; the paths it followed stay marked as its own.
    void release(Owner owner);

private:
    ClaudeTranscriptClaims() = default;

    mutable std::mutex m_mutex;
    Owner m_lastOwner = 0;
    QSet<Owner> m_live;
    QHash<QString, Owner> m_ownerOf;  // transcript -> the owner that followed it last
    QHash<Owner, QString> m_seeking;  // owner -> the folder it waits in
};
