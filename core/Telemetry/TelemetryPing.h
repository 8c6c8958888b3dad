#pragma once
// Anonymous usage pings: one at launch, a heartbeat every 300 s, one at quit, only while
// the owner allows them. This build sends none yet: starting logs that once.

#include <QtGlobal>

#include <mutex>

class TelemetryPing
{
public:
    virtual ~TelemetryPing();
    virtual void start();
    virtual void stop();

    // The instance in use: a replacement a test set, else the one this build has.
    static TelemetryPing &shared();
    static void setShared(TelemetryPing *replacement);

    // Branches merged from a review panel since launch. Any thread.
    void recordMerge();
    qint64 mergeCount() const;

private:
    mutable std::mutex m_lock;
    qint64 m_merges = 0;
};
