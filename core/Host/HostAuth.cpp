/*
 * Builds the messages of the token sign-in and runs its client side. authenticate() sends a fresh
 * nonce, reads one line of reply, recomputes the host's proof from the token and both nonces, and
 * sends its own proof only when the two agree. Both proofs go through mac(), so host and client
 * agree only while label, nonce order and text encoding are the same on both sides.
 */
#include "Host/HostAuth.h"

#include "Host/HostProtocol.h"
#include "Orchestration/ControlProtocol.h"
#include "Platform/DescriptorWrite.h"

#include <QDeadlineTimer>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const QString kOp = QStringLiteral("op");
const QString kAuth = QStringLiteral("auth");
const QString kNonce = QStringLiteral("nonce");
const QString kProof = QStringLiteral("proof");

QString mac(const QString &token, const QByteArray &label, const QString &first, const QString &second)
{
    // The line breaks keep the fields apart: a nonce that passed isNonce() holds only hex digits,
    // so it cannot contain one and toLatin1() loses nothing. Changing this layout changes the
    // proofs.
    const QByteArray message = label + '\n' + first.toLatin1() + '\n' + second.toLatin1();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(message, token.toUtf8(), QCryptographicHash::Sha256).toHex());
}
} // namespace

QString HostAuth::newNonce()
{
    // Eight words of 4 bytes give 32 bytes, hence 64 hex digits, the length isNonce() demands.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

bool HostAuth::isNonce(const QJsonValue &value)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    if (text.size() != 64)
        return false;
    // Upper-case digits fail too: toHex() writes lower-case ones, and the proofs are computed over
    // the text, not over the decoded bytes.
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

QString HostAuth::hostProof(const QString &token, const QString &clientNonce, const QString &hostNonce)
{
    return mac(token, "quorvane host proof", clientNonce, hostNonce);
}

QString HostAuth::clientProof(const QString &token, const QString &hostNonce, const QString &clientNonce)
{
    return mac(token, "quorvane client proof", hostNonce, clientNonce);
}

bool HostAuth::proofMatches(const QString &expected, const QJsonValue &given)
{
    return given.isString() && ControlProtocol::tokenMatches(expected, given.toString());
}

QJsonObject HostAuth::opening(const QString &clientNonce)
{
    return {{kOp, kAuth}, {kNonce, clientNonce}};
}

QJsonObject HostAuth::challenge(const QString &hostNonce, const QString &proof)
{
    return HostProtocol::event(challengeEvent, {{kNonce, hostNonce}, {kProof, proof}});
}

QJsonObject HostAuth::answer(const QString &proof)
{
    return {{kOp, kAuth}, {kProof, proof}};
}


std::optional<HostAuth::Refusal> HostAuth::authenticate(int fd, const QString &token, int timeoutMs)
{
    const Refusal closed{Refusal::Kind::closed, QStringLiteral("the host closed the connection")};
    const QString clientNonce = newNonce();
    if (!DescriptorWrite::writeAll(fd, HostProtocol::encode(opening(clientNonce))))
        return closed;
    // One line, read byte by byte: whatever follows it belongs to whoever reads next.
    QByteArray line;
    // Set once for the whole line, so neither an interrupted call nor a host that sends byte by
    // byte starts the time afresh.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, int(qMax<qint64>(deadline.remainingTime(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return Refusal{Refusal::Kind::timedOut, QStringLiteral("the host did not answer in time")};
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return closed;
        if (byte == '\n')
            break;
        line += byte;
        if (line.size() > 4096)
            break; // no challenge is this long
    }
    const std::optional<QJsonObject> message = HostProtocol::decode(line);
    // Looked at before the proof, since an error reply need not carry one and would otherwise be
    // reported as unproven.
    if (message && message->value(QStringLiteral("event")) == QJsonValue(QStringLiteral("error"))) {
        // A host of an older build knows only the token line.
        const QString error = message->value(QStringLiteral("error")).toString();
        return Refusal{Refusal::Kind::refused,
                       QStringLiteral("update host mode: the host refused this client's sign-in (") + error
                           + QLatin1Char(')')};
    }
    const QJsonValue hostNonce = message ? message->value(kNonce) : QJsonValue();
    // The order matters: the nonce's form is checked before it goes into the hash. The proof is
    // computed with this call's own clientNonce, so one recorded from an earlier sign-in does not
    // match.
    if (!message || message->value(QStringLiteral("event")) != QJsonValue(challengeEvent) || !isNonce(hostNonce)
        || !proofMatches(hostProof(token, clientNonce, hostNonce.toString()), message->value(kProof)))
        return Refusal{Refusal::Kind::unproven, QStringLiteral("the socket's owner did not prove it is this user's host")};
    if (!DescriptorWrite::writeAll(fd, HostProtocol::encode(answer(clientProof(token, hostNonce.toString(), clientNonce)))))
        return closed;
    // The answer has been written; whether the host accepts it is not known here.
    return std::nullopt;
}
