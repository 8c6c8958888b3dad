/*
 * Writes and reads the small signed text that describes one update. encode() and decode() share
 * the key names below, and decode() accepts a narrow form so that one statement has one reading.
 * verified() is the entry for text that comes with a signature: it checks the signature first and
 * parses only what passed.
 */
#include "Updates/UpdateManifest.h"

#include "Platform/Ed25519Signature.h"
#include "Platform/InstallLayout.h"

#include <QHash>
#include <QList>

namespace {
const QByteArray versionKey("version");
const QByteArray buildKey("build");
const QByteArray lengthKey("length");
const QByteArray sha256Key("sha256");

bool isLowerHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}
}

QByteArray UpdateManifest::encode() const
{
    // The signature covers these bytes, so a change of order, spacing or the final line feed gives
    // a text that earlier signatures do not match.
    return QByteArray(firstLine) + '\n' + versionKey + ": " + version.toUtf8() + '\n' + buildKey + ": " +
           build.toUtf8() + '\n' + lengthKey + ": " + QByteArray::number(length) + '\n' + sha256Key + ": " +
           sha256.toHex() + '\n';
}

std::optional<UpdateManifest> UpdateManifest::decode(const QByteArray &text)
{
    if (!text.endsWith('\n'))
        return std::nullopt;
    // Just the final line feed goes: a further blank line stays in the list and fails the
    // separator check below.
    QList<QByteArray> lines = text.chopped(1).split('\n');
    if (lines.isEmpty() || lines.takeFirst() != firstLine)
        return std::nullopt;
    QHash<QByteArray, QByteArray> fields;
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(": ");
        // -1 is a line without a separator, 0 one with an empty key.
        if (colon <= 0)
            return std::nullopt;
        const QByteArray key = line.left(colon);
        // A key given twice could be read one way here and another by a different reader.
        if (fields.contains(key))
            return std::nullopt;
        fields.insert(key, line.mid(colon + 2));
    }
    for (const QByteArray &key : {versionKey, buildKey, lengthKey, sha256Key}) {
        if (!fields.contains(key))
            return std::nullopt;
    }
    // All four are present by now, so another size means an unknown key.
    if (fields.size() != 4)
        return std::nullopt;

    UpdateManifest manifest;
    manifest.version = QString::fromUtf8(fields.value(versionKey));
    manifest.build = QString::fromUtf8(fields.value(buildKey));
    bool lengthOk = false;
    manifest.length = fields.value(lengthKey).toLongLong(&lengthOk);
    const QByteArray digest = fields.value(sha256Key);
    // Writing the number back refuses other spellings of it: "0120" reads as 120 but comes back as
    // "120". The hex check has to come before fromHex(), which skips invalid characters instead of
    // failing.
    if (!InstallLayout::isSafeVersionText(manifest.version) ||
        (!manifest.build.isEmpty() && !InstallLayout::isSafeVersionText(manifest.build)) || !lengthOk ||
        manifest.length <= 0 || QByteArray::number(manifest.length) != fields.value(lengthKey) || digest.size() != 64 ||
        !isLowerHex(digest))
        return std::nullopt;
    manifest.sha256 = QByteArray::fromHex(digest);
    return manifest;
}

std::optional<UpdateManifest> UpdateManifest::verified(const QByteArray &publicKey, const QByteArray &text,
                                                       const QByteArray &signature)
{
    if (!Ed25519Signature::verify(publicKey, text, signature))
        return std::nullopt;
    return decode(text);
}
