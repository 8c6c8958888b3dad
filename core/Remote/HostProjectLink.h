#pragma once
// A local window's mirror of one host-mode project, as its sessions see it: the host's
// client and whether the project's sessions were listed since connecting.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include "Remote/HostClient.h"

class HostProjectLink : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    HostClient *client() const { return m_client; }
    void setClient(HostClient *client) { m_client = client; }
    bool synced() const { return m_synced; }
    // Forwards text to the mirrored session on the host ("session.send"); returns the
    // binding's local ticket, 0 when the session has no binding on this link.
    virtual qint64 send(const QUuid &sessionID, const QString &text, bool submit);
    void setSynced(bool synced) { m_synced = synced; }

private:
    QPointer<HostClient> m_client;
    bool m_synced = false;
};

// Ties a local tab to the session it mirrors on a host; the link is held weakly.
struct HostSessionBinding
{
    QPointer<HostProjectLink> link;
};
