#pragma once
// Watches the folder where agents drop their turn-finish events. This build has no
// events watcher yet: starting logs that once and nothing is ever delivered.


class OrchEventsWatcher
{
public:
    virtual ~OrchEventsWatcher();
    virtual void start();
    // Delivers the events that arrived before a window's tabs were restored.
    virtual void deliverPendingAfterRestore();

    // The instance in use: a replacement a test set, else the one this build has.
    static OrchEventsWatcher &shared();
    static void setShared(OrchEventsWatcher *replacement);
};
