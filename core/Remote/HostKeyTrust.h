#pragma once
// Trusting a host's key only after the owner saw it: ssh runs with strict host-key
// checking, so a host it has not met is refused; its keys are then fetched with
// ssh-keyscan and shown by type and SHA256 fingerprint, and the ones the owner trusts are
// appended to the known-hosts file ssh itself reads for that entry. A changed key is never
// offered: ssh's own warning is what the owner sees.

#include "Remote/RemoteHost.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace HostKeyTrust {
struct Key
{
    QString type;        // "ssh-ed25519", ...
    QString fingerprint; // "SHA256:..." as ssh-keygen -l prints it
    QString line;        // the known-hosts line
    bool operator==(const Key &) const = default;
};
struct Scan
{
    QList<Key> keys;
    QString error; // when no key came back
};

// ssh's refusal of a host whose key is not known yet (and not of one whose key changed).
bool isUnknownHostKey(const QString &sshMessage);
// ssh's refusal of a host whose key is not the one trusted before.
bool isChangedHostKey(const QString &sshMessage);
// The keys of ssh-keyscan's output; comment and malformed lines are skipped.
QList<Key> parseScan(const QString &output);
// "SHA256:" and the unpadded base64 of the key blob's SHA-256, or empty for bad base64.
QString fingerprint(const QString &base64Blob);
// The first "userknownhostsfile" of `ssh -G` output, or empty.
QString knownHostsFileFromConfig(const QString &sshGOutput);
// Where ssh would connect for an entry and under which name it looks the key up, as
// `ssh -G` resolves them through the owner's configuration (an alias's HostName and Port).
struct Address
{
    QString hostName;
    qint64 port = 22;
    QString hostKeyAlias; // empty when none
    bool operator==(const Address &) const = default;
};
// From `ssh -G` output; the entry's own host and port (else 22) for what it does not name.
Address addressFromConfig(const QString &sshGOutput, const RemoteHost &host);
// A keyscan line filed under the alias ssh looks the key up by, when the entry has one.
QString knownHostsLine(const QString &scanLine, const Address &address);

// Completions run once on the thread of `context` (main when null). The scan reads the
// keys of the address `ssh -G` resolves for the entry.
void scan(const RemoteHost &host, QObject *context, std::function<void(const Scan &)> completion);
// Appends the keys to the entry's known-hosts file. Empty on success, else why not.
void trust(const RemoteHost &host, const QList<Key> &keys, QObject *context,
           std::function<void(const QString &error)> completion);
}
