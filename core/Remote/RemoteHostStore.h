#pragma once
// The saved ssh hosts in "remote_hosts.json" of the configuration folder. Nothing is held
// in memory: every read goes to the file, every change rewrites it whole (atomically,
// 0600) and announces "QRVNRemoteHostsDidChange". This machine's own host-mode entry is
// built in and never stored.

#include "Remote/RemoteHost.h"

#include <QList>
#include <QString>

#include <optional>

class RemoteHostStore
{
public:
    explicit RemoteHostStore(const QString &configDir);
    // The store of the running flavour's configuration folder, or a test's replacement.
    static RemoteHostStore &shared();
    static void setShared(RemoteHostStore *replacement);
    static const char *didChangeNotification;

    QString configDir() const { return m_configDir; }
    QString filePath() const;

    // Entries in file order. An entry that does not decode is skipped, the others stay.
    QList<RemoteHost> load() const;
    // Replaces the file with `hosts` and posts the notification (also after a failure).
    // A file that did not decode in full is first kept as "remote_hosts.json.bad". Empty on
    // success, else why the file could not be written.
    QString save(const QList<RemoteHost> &hosts) const;
    QString upsert(const RemoteHost &host) const;
    QString remove(const QUuid &id) const;
    // The built-in "This computer (host mode)" entry for the local id, else a saved host.
    std::optional<RemoteHost> host(const QUuid &id) const;

private:
    struct Decoded
    {
        QList<RemoteHost> hosts;
        bool damaged = false; // the file exists but did not decode in full
        int unopened = 0;     // errno of an open that failed for a passing reason, else 0
    };
    Decoded decode() const;

    QString m_configDir;
};
