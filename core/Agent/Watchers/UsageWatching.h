#pragma once
// The protocol of the per-session usage watchers that follow an agent's side files
// (transcripts, rollouts, hook events) and report token counts and limits.

class UsageWatching
{
public:
    virtual ~UsageWatching() = default;
    virtual void stop() = 0;
};
