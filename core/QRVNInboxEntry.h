#pragma once
// One waiting session as the inbox lists it: its window, its tab index there and the
// session. Inbox rows carry it so the click knows where to go.

#include <QPointer>

class QRVNWindowController;
class Session;

struct QRVNInboxEntry
{
    // Held weakly: a row may outlive the window or session it named, and must not keep
    // either alive; the inbox drops an entry whose window or session is gone.
    QPointer<QRVNWindowController> wc;
    int index = 0;
    QPointer<Session> session;
};
