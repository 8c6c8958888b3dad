/*
 * Sorts ssh's refusal messages, turns ssh-keyscan output into keys with fingerprints, and appends
 * chosen keys to a known-hosts file. Both scan and trust first run `ssh -G` for the entry: scan
 * takes the address and alias from its output, trust the file path. The line that scan stores in
 * each key is what trust later writes as it stands, so any alias must be in place by then. Nothing
 * is kept between calls; the caller carries the keys from one to the other.
 */
#include "Remote/HostKeyTrust.h"

#include "Platform/AtomicFile.h"
#include "Platform/UserHome.h"
#include "ProcessRunner.h"
#include "Remote/RemoteCommand.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace {
const QString kKeyscan = QStringLiteral("/usr/bin/ssh-keyscan");
}

// The key type stands before the matched words, so a refusal matches for any type. A message that
// also carries the changed-key warning counts as changed, never as unknown.
bool HostKeyTrust::isUnknownHostKey(const QString &sshMessage)
{
    // ssh: "No ED25519 host key is known for <host> and you have requested strict checking."
    return sshMessage.contains(QLatin1String("host key is known for"))
        && sshMessage.contains(QLatin1String("you have requested strict checking")) && !isChangedHostKey(sshMessage);
}

bool HostKeyTrust::isChangedHostKey(const QString &sshMessage)
{
    return sshMessage.contains(QLatin1String("IDENTIFICATION HAS CHANGED"));
}

QString HostKeyTrust::fingerprint(const QString &base64Blob)
{
    // Strict decoding: a stray character gives an empty result instead of the digest of whatever
    // bytes could still be read.
    const auto decoded = QByteArray::fromBase64Encoding(base64Blob.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return {};
    // The hash covers the decoded bytes, not their base64 text. Its 32 bytes become 44 base64
    // characters, 43 once the padding is dropped.
    const QByteArray digest = QCryptographicHash::hash(decoded.decoded, QCryptographicHash::Sha256);
    return QStringLiteral("SHA256:") + QString::fromLatin1(digest.toBase64(QByteArray::OmitTrailingEquals));
}

QList<HostKeyTrust::Key> HostKeyTrust::parseScan(const QString &output)
{
    QList<Key> keys;
    for (const QString &raw : output.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Exactly host, type and blob; a line with fewer or more words is passed over.
        if (words.size() != 3)
            continue;
        const QString print = fingerprint(words[2]);
        if (print.isEmpty())
            continue;
        // Joined again with single spaces, so the host is everything before the first space, which
        // knownHostsLine relies on.
        keys << Key{words[1], print, words.join(QLatin1Char(' '))};
    }
    return keys;
}

QString HostKeyTrust::knownHostsFileFromConfig(const QString &sshGOutput)
{
    for (const QString &line : sshGOutput.split(QLatin1Char('\n'))) {
        const QStringList words = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Several files may follow the keyword; the first one is taken.
        if (words.size() >= 2 && words[0].compare(QLatin1String("userknownhostsfile"), Qt::CaseInsensitive) == 0)
            return words[1];
    }
    return {};
}

HostKeyTrust::Address HostKeyTrust::addressFromConfig(const QString &sshGOutput, const RemoteHost &host)
{
    // Starts from the entry's own values, so empty output leaves a usable address with no alias.
    Address address{host.host.trimmed(), host.port.value_or(22), QString()};
    bool sawHostName = false, sawPort = false, sawAlias = false;
    for (const QString &line : sshGOutput.split(QLatin1Char('\n'))) {
        const QStringList words = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 2)
            continue;
        const QString key = words[0].toLower();
        // The first line of each keyword wins, even when its value is unusable: after "port 70000"
        // the entry's port stays, and a later "port 2222" is ignored.
        if (key == QLatin1String("hostname") && !sawHostName) {
            sawHostName = true;
            address.hostName = words[1];
        } else if (key == QLatin1String("port") && !sawPort) {
            sawPort = true;
            bool ok = false;
            const qint64 port = words[1].toLongLong(&ok);
            if (ok && port >= 1 && port <= 65535)
                address.port = port;
        } else if (key == QLatin1String("hostkeyalias") && !sawAlias) {
            sawAlias = true;
            if (words[1] != QLatin1String("none"))
                address.hostKeyAlias = words[1];
        }
    }
    return address;
}

QString HostKeyTrust::knownHostsLine(const QString &scanLine, const Address &address)
{
    if (address.hostKeyAlias.isEmpty())
        return scanLine;
    const qsizetype space = scanLine.indexOf(QLatin1Char(' '));
    // The whole host field is replaced, port included: with alias "box", "[h]:2222 ssh-ed25519
    // AAAA" becomes "box ssh-ed25519 AAAA".
    return space < 0 ? scanLine : address.hostKeyAlias + scanLine.mid(space);
}

void HostKeyTrust::scan(const RemoteHost &host, QObject *context, std::function<void(const Scan &)> completion)
{
    if (const std::optional<QString> error = host.validationError()) {
        // A refused entry is answered at once, before scan returns, so the caller must be ready
        // for the completion by then.
        completion(Scan{{}, *error});
        return;
    }
    // An alias of the owner's ssh configuration is no address keyscan could look up,
    // and its port may be the alias's own: ask ssh where it would go.
    const RemoteCommand::SshLine line =
        RemoteCommand::sshLine(host, {QStringLiteral("-G")}, QStringLiteral("true"), UserHome::path());
    if (!line.ok()) {
        completion(Scan{{}, line.refusal});
        return;
    }
    QPointer<QObject> guard(context);
    // A null guard alone could mean either that no context was given or that it has been
    // destroyed; only the second must stop the scan between its two processes.
    const bool hasContext = context != nullptr;
    ProcessRunner::run(
        RemoteCommand::sshProgram(), line.arguments, std::nullopt, std::nullopt, 20.0, context,
        [host, completion, guard, hasContext](const ProcessRunner::Result &resolved) {
            if (hasContext && !guard)
                return;
            // When ssh fails, its output is dropped and the entry's own host and port are scanned.
            const Address address = addressFromConfig(resolved.exitCode == 0 ? resolved.stdOut : QString(), host);
            ProcessRunner::run(kKeyscan, {QStringLiteral("-p"), QString::number(address.port), address.hostName},
                               std::nullopt, std::nullopt, 20.0, guard.data(),
                               [completion, address](const ProcessRunner::Result &result) {
                                   Scan scan{parseScan(result.stdOut), QString()};
                                   for (Key &key : scan.keys)
                                       key.line = knownHostsLine(key.line, address);
                                   // Error output matters only when no key was read; one usable
                                   // key makes the scan a success.
                                   if (scan.keys.isEmpty()) {
                                       const QString why = result.stdErr.trimmed();
                                       scan.error = QStringLiteral("No host key could be read from ") + address.hostName
                                           + (address.port == 22 ? QString() : QStringLiteral(" port ") + QString::number(address.port))
                                           + (why.isEmpty() ? QString() : QStringLiteral(": ") + why);
                                   }
                                   completion(scan);
                               });
        });
}

void HostKeyTrust::trust(const RemoteHost &host, const QList<Key> &keys, QObject *context,
                         std::function<void(const QString &)> completion)
{
    // ssh -G prints the configuration ssh would use for this very line, so the keys land
    // in the file ssh reads, whatever the owner's ssh_config says.
    const RemoteCommand::SshLine line =
        RemoteCommand::sshLine(host, {QStringLiteral("-G")}, QStringLiteral("true"), UserHome::path());
    if (!line.ok()) {
        completion(line.refusal);
        return;
    }
    ProcessRunner::run(
        RemoteCommand::sshProgram(), line.arguments, std::nullopt, std::nullopt, 20.0, context,
        [keys, completion](const ProcessRunner::Result &result) {
            const QString path = knownHostsFileFromConfig(result.stdOut);
            // "none" is ssh's own word for using no file, not a path.
            if (path.isEmpty() || path == QLatin1String("none")) {
                completion(QStringLiteral("ssh names no known-hosts file: ") + result.stdErr.trimmed());
                return;
            }
            // Opening for append creates a missing file but not its folder.
            AtomicFile::makeDirs(QFileInfo(path).absolutePath());
            QFile file(path);
            // Must be asked before the open, which creates the file.
            const bool existed = file.exists();
            if (!file.open(QIODevice::Append)) {
                completion(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString());
                return;
            }
            // Only a new file gets owner-only access; an existing one keeps its permissions.
            if (!existed)
                file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            QByteArray bytes;
            // If the last line lacks its newline, the first new key would run on into it and spoil
            // both entries. A second handle is used because the first is open for appending only.
            if (existed && file.size() > 0) {
                QFile reader(path);
                if (reader.open(QIODevice::ReadOnly) && reader.seek(reader.size() - 1) && reader.read(1) != "\n")
                    bytes += '\n';
            }
            for (const Key &key : keys)
                bytes += key.line.toUtf8() + '\n';
            // The flush brings out errors of buffered data before success is reported.
            if (file.write(bytes) != bytes.size() || !file.flush()) {
                completion(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString());
                return;
            }
            completion(QString());
        });
}
