#include "Diagnostics/DiagGzip.h"

#include <zlib.h>

#include <array>
#include <limits>

namespace {
const std::array<quint32, 256> &crcTable()
{
    // A function-local static: concurrent first calls build it exactly once.
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> entries {};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int step = 0; step < 8; ++step)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            entries[i] = c;
        }
        return entries;
    }();
    return table;
}

void appendLittleEndian(QByteArray &out, quint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += char((value >> shift) & 0xFF);
}

// The whole input as one raw DEFLATE stream (no zlib header, no Adler-32) at zlib's
// default level, appended to out.
bool deflateRaw(QByteArrayView input, QByteArray &out)
{
    z_stream stream {};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    const qsizetype start = out.size();
    out.resize(start + qsizetype(deflateBound(&stream, uLong(input.size()))));
    stream.next_out = reinterpret_cast<Bytef *>(out.data() + start);
    stream.avail_out = uInt(qMin<qsizetype>(out.size() - start, std::numeric_limits<uInt>::max()));
    auto *next = reinterpret_cast<const Bytef *>(input.data());
    qsizetype left = input.size();
    int result = Z_OK;
    // zlib counts in 32 bits: larger inputs go in slices, output space is grown as needed.
    while (result == Z_OK) {
        if (stream.avail_in == 0 && left > 0) {
            const uInt slice = uInt(qMin<qsizetype>(left, std::numeric_limits<uInt>::max()));
            stream.next_in = const_cast<Bytef *>(next);
            stream.avail_in = slice;
            next += slice;
            left -= slice;
        }
        if (stream.avail_out == 0) {
            const qsizetype used = reinterpret_cast<char *>(stream.next_out) - out.data();
            out.resize(out.size() + 65536);
            stream.next_out = reinterpret_cast<Bytef *>(out.data() + used);
            stream.avail_out = uInt(out.size() - used);
        }
        result = deflate(&stream, left > 0 ? Z_NO_FLUSH : Z_FINISH);
        if (result == Z_BUF_ERROR)
            result = Z_OK; // no progress possible without more room; the loop gives it
    }
    const qsizetype used = reinterpret_cast<char *>(stream.next_out) - out.data();
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return false;
    out.resize(used);
    return true;
}
}

namespace DiagGzip {

std::optional<QByteArray> compress(QByteArrayView input)
{
    static const char header[10] = {'\x1F', '\x8B', '\x08', 0, 0, 0, 0, 0, 0, '\x03'};
    QByteArray out(header, sizeof header);
    if (!deflateRaw(input, out))
        return std::nullopt;
    appendLittleEndian(out, crc32(input));
    appendLittleEndian(out, quint32(quint64(input.size()) & 0xFFFFFFFFu));
    return out;
}

quint32 crc32(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return 0;
    const std::array<quint32, 256> &table = crcTable();
    quint32 c = 0xFFFFFFFFu;
    for (const char byte : bytes)
        c = table[(c ^ quint8(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}
