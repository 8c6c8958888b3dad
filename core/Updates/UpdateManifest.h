#pragma once
// What the release key signs for one build: its version, its build number, the payload's
// length and SHA-256, as a few "key: value" lines under a fixed first line. Signing this
// statement rather than the payload's bytes alone ties the bytes to the version they
// are: an earlier signed build cannot be announced as a newer one, since the feed's
// version must match the one signed. scripts/sign-update.sh writes it.

#include <QByteArray>
#include <QString>

#include <optional>

struct UpdateManifest
{
    static constexpr const char *firstLine = "quorvane-update 1";

    QString version;
    QString build;
    qint64 length = 0;
    QByteArray sha256; // 32 raw bytes

    // The signed text, exactly as the signing script writes it.
    QByteArray encode() const;
    // Absent unless the first line is ours and every field is there once and well formed
    // (the version a plain name, the build too when given, a positive length, a digest of
    // 64 hex digits).
    static std::optional<UpdateManifest> decode(const QByteArray &text);
    // The manifest, only when `signature` by `publicKey` covers exactly these bytes.
    static std::optional<UpdateManifest> verified(const QByteArray &publicKey, const QByteArray &text,
                                                  const QByteArray &signature);
};
