#pragma once
// A saved ssh host as the windows read it: its id, the owner's label and the address.

#include <QString>
#include <QUuid>

struct RemoteHost
{
    QUuid id;
    QString name;
    QString host;

    // This machine's own entry: host mode running here.
    static QUuid localHostID();
};
