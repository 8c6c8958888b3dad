/*
 * Decodes bytes to text whole or not at all, and measures a character cut off at the end of a
 * buffer. The two line helpers build on decodeStrict() and differ in what they strip.
 */
#include "Utf8.h"

#include <QStringDecoder>

std::optional<QString> Utf8::decodeStrict(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end an error rather than state kept for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

qsizetype Utf8::cutCharacterLength(QByteArrayView bytes)
{
    const qsizetype size = bytes.size();
    qsizetype continuations = 0;
    while (continuations < 3 && continuations < size && (uchar(bytes[size - 1 - continuations]) & 0xC0) == 0x80)
        ++continuations;
    // Empty input, or continuation bytes with no lead in view.
    if (continuations == size)
        return 0;
    const uchar lead = uchar(bytes[size - 1 - continuations]);
    // How many continuation bytes the lead calls for: E2 82 has one of two, so the cut part is 2
    // bytes long; E2 82 AC is whole and gives 0.
    const qsizetype needed = lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF4 ? 3 : 0;
    if (continuations >= needed)
        return 0;
    // The lead bytes that allow only part of the continuation range: what follows them
    // would be overlong, a surrogate or past U+10FFFF, which no complete character is.
    if (continuations > 0) {
        // ED A0 would start a surrogate: A0 is above 9F, so the answer is 0.
        const uchar second = uchar(bytes[size - continuations]);
        const uchar low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
        const uchar high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
        if (second < low || second > high)
            return 0;
    }
    return continuations + 1;
}

std::optional<QString> Utf8::printedPath(QByteArrayView bytes)
{
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    const std::optional<QString> text = decodeStrict(bytes);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

std::optional<QString> Utf8::trimmedLine(QByteArrayView bytes)
{
    const std::optional<QString> text = decodeStrict(bytes);
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}
