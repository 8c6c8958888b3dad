#pragma once
// One gzip member (RFC 1952) around zlib's raw DEFLATE stream: a constant ten-byte header,
// the stream, and a trailer with the input's CRC-32 and length. The header, the CRC and
// the trailer are ours; zlib only deflates.

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace DiagGzip {
// None when the compressor fails; never a member with an empty stream.
std::optional<QByteArray> compress(QByteArrayView input);
// The CRC-32 of RFC 1952 (reflected 0xEDB88320), table-driven; 0 for no bytes.
quint32 crc32(QByteArrayView bytes);
}
