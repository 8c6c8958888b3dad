#pragma once
// An update of one host, in a given state, kept by the shared host updater for as long as
// this object lives: what a window reads while the Remote Hosts window updates that host.

#include "Remote/HostUpdater.h"

#include <QUuid>

struct HostUpdateUnderWay
{
    QUuid hostID;
    HostUpdateUnderWay(const QUuid &host, const HostUpdateState &state) : hostID(host)
    {
        HostUpdater::shared().states.insert(host, state);
    }
    // A step of the plan running, as "Copying quorvane… (3/7)" reads.
    HostUpdateUnderWay(const QUuid &host, const QString &step) : HostUpdateUnderWay(host, HostUpdateState::running(step, 3, 7)) {}
    ~HostUpdateUnderWay() { HostUpdater::shared().states.remove(hostID); }
    HostUpdateUnderWay(const HostUpdateUnderWay &) = delete;
    HostUpdateUnderWay &operator=(const HostUpdateUnderWay &) = delete;
};
