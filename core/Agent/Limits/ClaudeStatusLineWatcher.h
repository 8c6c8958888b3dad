#pragma once
// Watches the folder Claude Code's status line writes usage into. This build has no
// watcher yet: starting logs that once.


class ClaudeStatusLineWatcher
{
public:
    virtual ~ClaudeStatusLineWatcher();
    virtual void start();

    // The instance in use: a replacement a test set, else the one this build has.
    static ClaudeStatusLineWatcher &shared();
    static void setShared(ClaudeStatusLineWatcher *replacement);
};
