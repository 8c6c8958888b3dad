#pragma once
// A real sshd on 127.0.0.1 for tests of what runs over ssh: its own host key, one fresh
// client key let in for the current user, no PAM and no password login. Every session
// gets the environment given at start (a test's HOME, its runtime folder), so a remote
// command sees the test's files, never the real user's. Stopped when destroyed. A library
// of its own (quorvane_loopbacksshd), needing only the core, so benches reach it too.

#include "Remote/RemoteHost.h"

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

class LoopbackSshd
{
public:
    // `dir` holds the keys, the configuration and the log.
    explicit LoopbackSshd(const QString &dir);
    ~LoopbackSshd();
    LoopbackSshd(const LoopbackSshd &) = delete;
    LoopbackSshd &operator=(const LoopbackSshd &) = delete;

    // Starts sshd and waits until it listens. Empty on success, else why it could not
    // start (a test skips with it). With `alsoIpv6` it listens on ::1 as well, where the
    // machine has that address (listensOnIpv6() tells).
    QString start(const QMap<QString, QString> &sessionEnvironment = {}, bool alsoIpv6 = false);
    bool listensOnIpv6() const;
    int port() const { return m_port; }
    // The words after "ssh" that run `remoteCommand` on this server: no user
    // configuration, batch mode, the fixture's key, host keys not remembered.
    QStringList sshArguments(const QString &remoteCommand) const;
    // sshd's own log, for a failure message.
    QString log() const;

    // What a client of the application needs to reach this server as the owner would:
    // the login name, the private key the server lets in, and an ssh program (a wrapper
    // adding "-F <the fixture's ssh_config>") whose known-hosts file is the fixture's
    // own, empty until something trusts the server's key. ssh takes "~/.ssh" from the
    // password database, not from HOME, so without the wrapper it would use the real
    // user's files.
    static QString userName();
    QString clientKeyPath() const;
    QString knownHostsPath() const;
    QString sshWrapper() const;
    // The server's ed25519 public key as "ssh-ed25519 <base64>".
    QString hostPublicKey() const;
    // Writes the server's key as the only entry of the fixture's known-hosts file, as
    // the owner would have trusted it; false when the file cannot be written.
    bool trustServerKey() const;
    // A saved-host entry (new id) that logs in to this server with the fixture's key.
    RemoteHost entry(const QString &name = QStringLiteral("loopback")) const;
    // An entry naming only `alias`, a Host of the fixture's ssh_config (the owner's
    // ~/.ssh/config as the wrapper reads it) that carries this server's address, port,
    // login and key: Port and User left empty, as an owner of such an alias leaves them.
    RemoteHost aliasEntry(const QString &alias);
    // The same with more lines for the alias's Host block ("RemoteCommand …"), as an
    // owner's configuration adds to a host.
    RemoteHost aliasEntry(const QString &alias, const QStringList &extraLines);
    // The listening sshd; the connections it serves are its descendants.
    qint64 pid() const { return m_sshd.processId(); }
    // entry() with a fresh key this server does not let in (empty id file when ssh-keygen
    // failed, which the login then reports).
    RemoteHost strangerEntry() const;
    // Ends the shared connection that lines of the application left open to `entry`'s
    // server (ssh's own control command), so the next line logs in afresh and no
    // connection master outlives the test.
    static void endSharedConnection(const RemoteHost &entry);

private:
    QString m_dir;
    int m_port = 0;
    QProcess m_sshd;
    QStringList m_aliases;
    QMap<QString, QStringList> m_aliasLines;
};
