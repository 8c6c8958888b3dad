/*
 * Checks Ed25519 signatures through OpenSSL and converts public keys between raw bytes, base64 and
 * PEM. verifyFile loads the file and hands its bytes to verify, which builds its key with makeKey,
 * as publicKeyPem does; rawPublicKey goes the other way and yields the raw form they take. Nothing
 * is kept between calls, and a failure comes back as false or an empty array, without a reason.
 */
#include "Platform/Ed25519Signature.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {
constexpr qsizetype keyLength = 32;
constexpr qsizetype signatureLength = 64;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ContextPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Null for a key of the wrong length or one OpenSSL refuses, so callers need a single test.
KeyPtr makeKey(const QByteArray &publicKey)
{
    if (publicKey.size() != keyLength)
        return KeyPtr(nullptr, &EVP_PKEY_free);
    return KeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                              size_t(publicKey.size())),
                  &EVP_PKEY_free);
}
}

// OpenSSL can answer a negative number on error, which would count as true; hence the comparisons
// with 1.
bool Ed25519Signature::verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    if (signature.size() != signatureLength)
        return false;
    const KeyPtr key = makeKey(publicKey);
    if (!key)
        return false;
    const ContextPtr context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Ed25519 signs the message itself, in one piece: no streaming digest.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) == 1;
}

bool Ed25519Signature::verifyFile(const QByteArray &publicKey, const QString &path, const QByteArray &signature)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    // readAll cannot signal a failure itself: a read that broke off would just look like shorter
    // content.
    if (file.error() != QFileDevice::NoError)
        return false;
    return verify(publicKey, content, signature);
}

QByteArray Ed25519Signature::rawPublicKey(const QByteArray &text)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.startsWith("-----BEGIN")) {
        // The BIO reads the bytes of `trimmed` in place, so `trimmed` has to outlive it.
        const BioPtr bio(BIO_new_mem_buf(trimmed.constData(), int(trimmed.size())), &BIO_free);
        if (!bio)
            return {};
        const KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
        // A PEM public key may be of another type, such as RSA.
        if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
            return {};
        QByteArray raw(keyLength, '\0');
        // Goes in as the room available and comes back as the bytes written.
        size_t length = size_t(raw.size());
        if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(raw.data()), &length) != 1 ||
            length != size_t(keyLength))
            return {};
        return raw;
    }
    // Strict decoding, since the default skips invalid characters. 32 bytes take 44 characters,
    // padding included.
    const auto decoded = QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != keyLength)
        return {};
    return decoded.decoded;
}

QByteArray Ed25519Signature::publicKeyPem(const QByteArray &publicKey)
{
    const KeyPtr key = makeKey(publicKey);
    if (!key)
        return {};
    const BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
        return {};
    char *data = nullptr;
    // `data` points into the BIO's own buffer; the returned array copies it before the BIO is
    // freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(length));
}
