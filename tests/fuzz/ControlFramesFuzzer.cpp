// The control socket's path from bytes to reply, without the socket: chunks of the
// input go through the line framer, each line through the request decoder and the token
// check to a recording handler, and every reply must encode as exactly one line.

#include "Orchestration/ControlProtocol.h"
#include "Orchestration/LineFramer.h"

#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString token = QStringLiteral("fuzz-token");
    // A small cap, so that inputs of fuzzing size reach the overflow path too.
    LineFramer framer(512);
    int handled = 0;
    const ControlProtocol::Handler recording = [&](const QString &session, const QString &tool, const QJsonObject &args) {
        ++handled;
        return QJsonObject{{QStringLiteral("ok"), true},
                           {QStringLiteral("result"), QJsonObject{{QStringLiteral("session"), session},
                                                                  {QStringLiteral("tool"), tool},
                                                                  {QStringLiteral("args"), args}}}};
    };
    const size_t step = size ? size_t(data[0] % 61) + 1 : 1;
    for (size_t pos = 0; pos < size; pos += step) {
        const size_t n = std::min(step, size - pos);
        for (const LineFramer::Piece &piece : framer.feed(reinterpret_cast<const char *>(data + pos), qsizetype(n))) {
            if (piece.overflowed) {
                if (!piece.line.isEmpty())
                    std::abort();
                continue;
            }
            if (piece.line.isEmpty() || piece.line.contains('\n') || piece.line.size() > 512)
                std::abort();
            const int before = handled;
            const ControlProtocol::Reply reply = ControlProtocol::response(piece.line, token, recording);
            if (reply.authRejected && handled != before)
                std::abort();
            const QByteArray out = ControlProtocol::encode(reply.object);
            if (out.count('\n') != 1 || !out.endsWith('\n') || !reply.object.contains(QStringLiteral("ok")))
                std::abort();
        }
        if (framer.pendingBytes() > 512)
            std::abort();
    }
    return 0;
}
