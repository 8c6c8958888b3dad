#pragma once
// Checks an Ed25519 signature over a file or a byte string with a raw 32-byte public key
// (OpenSSL 3). Nothing downloaded is trusted before this answers true.

#include <QByteArray>
#include <QString>

namespace Ed25519Signature {
// True only for a valid signature by `publicKey` (32 raw bytes) over `message`.
bool verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature);
// The same over the whole content of the file at `path`; false when it cannot be read.
bool verifyFile(const QByteArray &publicKey, const QString &path, const QByteArray &signature);
// The raw key inside a PEM "PUBLIC KEY" block, or the 32 raw bytes given as base64; empty
// when `text` is neither.
QByteArray rawPublicKey(const QByteArray &text);
// The PEM "PUBLIC KEY" block of a raw key, as `openssl pkeyutl -pubin` reads it.
QByteArray publicKeyPem(const QByteArray &publicKey);
}
