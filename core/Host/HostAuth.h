#pragma once
// How a client and the host prove to each other that they know the host token, without
// the token ever crossing the socket. The client opens with a fresh nonce; the host
// answers with its own nonce and an HMAC over both; only when that proof checks out does
// the client answer with its HMAC the other way round. A listener that does not know the
// token therefore learns nothing from a client but a random nonce. One version of the
// exchange exists; a client that still sends the token itself is told to update.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace HostAuth {
// The event that carries the host's nonce and proof.
inline const QString challengeEvent = QStringLiteral("auth.challenge");
// What an old client that sends {"op": "auth", "token": ...} is answered.
inline const QString outdatedClientText
    = QStringLiteral("update host mode: this client signs in to the host the old way, which it no longer accepts");

// 32 random bytes from the system's generator as 64 lower-case hex digits.
QString newNonce();
// A nonce as newNonce() writes them.
bool isNonce(const QJsonValue &value);
// HMAC-SHA256 with the token as key, in lower-case hex; the labels keep the two
// directions apart, so neither side's proof can stand in for the other's.
QString hostProof(const QString &token, const QString &clientNonce, const QString &hostNonce);
QString clientProof(const QString &token, const QString &hostNonce, const QString &clientNonce);
// Compares in time that depends on the length only; a non-text never matches.
bool proofMatches(const QString &expected, const QJsonValue &given);

// The three lines of the exchange as the client and host write them.
QJsonObject opening(const QString &clientNonce);
QJsonObject challenge(const QString &hostNonce, const QString &proof);
QJsonObject answer(const QString &proof);

// Why a sign-in failed, and the words for it.
struct Refusal
{
    enum class Kind
    {
        closed,   // the connection ended
        timedOut, // no answer in time
        refused,  // the host answered with an error (an older host, a wrong token)
        unproven, // whatever answered did not prove that it knows the token
    };
    Kind kind;
    QString text;
};
// The client's side on a connected, blocking socket: sends the opening, reads the
// host's challenge within the time, checks it and answers. None on success (the host
// says nothing more until the next line). Only the opening is sent to a listener that
// does not prove itself.
std::optional<Refusal> authenticate(int fd, const QString &token, int timeoutMs);
}
