#pragma once
// Writing a whole buffer to a socket or pipe whose reader may be gone: a closed peer is an
// error to report, never a SIGPIPE that ends the process (a test process, or a program
// that has not ignored the signal).

#include <QByteArray>

namespace DescriptorWrite {
// Writes every byte, retrying interrupted and short writes. True for empty data; false on
// an error or when a write reports 0 bytes.
bool writeAll(int fd, const QByteArray &data);
}
