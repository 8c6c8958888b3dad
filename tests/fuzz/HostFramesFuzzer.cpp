// A host connection's way from bytes to the runtime, without the socket: chunks of the
// input go through the line cutter and the authentication, hello and dispatch gate to a
// recording runtime. Nothing may be dispatched before a good token and a good hello, and
// every message the host would send must be one compact line with its keys in order.

#include "Host/HostProtocol.h"
#include "Host/HostRequestGate.h"
#include "Host/HostError.h"
#include "Host/HostPeer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {
// The runtime's own answers need the whole session layer; the gate in front of it is what
// is fuzzed here, so a stand-in counts the requests let through and answers as the
// runtime does for a ping and an operation it does not know.
class RecordingRuntime
{
public:
    int handled = 0;
    HostAnswer handle(const QString &op, const QJsonObject &, const std::shared_ptr<HostPeer> &)
    {
        ++handled;
        if (op == QStringLiteral("ping"))
            return QJsonObject{};
        return HostError::unknownOp(op);
    }
};

class NullPeer : public HostPeer
{
public:
    void send(const QJsonObject &) override {}
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The top-level keys as they stand in the text of a compact object, in order.
QList<QByteArray> topLevelKeys(const QByteArray &line)
{
    QList<QByteArray> keys;
    int depth = 0;
    bool inString = false;
    bool expectKey = false;
    QByteArray current;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char c = line.at(i);
        if (inString) {
            if (c == '\\') {
                current += c;
                if (++i < line.size())
                    current += line.at(i);
            } else if (c == '"') {
                inString = false;
                if (expectKey)
                    keys << current;
                expectKey = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
            expectKey = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
        }
    }
    return keys;
}

// One line, its keys in sorted order, either an event or a reply.
void checkMessage(const QJsonObject &message)
{
    const QByteArray line = HostProtocol::encode(message);
    check(line.endsWith('\n') && line.count('\n') == 1);
    const std::optional<QJsonObject> back = HostProtocol::decode(line.chopped(1));
    check(back.has_value() && HostProtocol::encode(*back) == line);
    const QList<QByteArray> keys = topLevelKeys(line);
    check(keys.size() == message.size());
    for (qsizetype i = 1; i < keys.size(); ++i)
        check(keys.at(i - 1) < keys.at(i));
    check(message.contains(QStringLiteral("event")) != message.contains(QStringLiteral("ok")));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString token = QStringLiteral("fuzz-token");
    RecordingRuntime runtime;
    const auto peer = std::make_shared<NullPeer>();
    bool greeted = false;
    HostRequestGate *gatePointer = nullptr;

    HostRequestGate::Hooks hooks;
    // A fixed host nonce, so a corpus line can carry the one proof that opens the gate.
    hooks.token = [] { return token; };
    hooks.nonce = [] { return QString(64, QLatin1Char('0')); };
    hooks.send = checkMessage;
    hooks.greet = [&](const QJsonObject &hello) {
        check(gatePointer->isAuthenticated() && !greeted && !HostProtocol::helloError(hello));
        check(hello.value(QStringLiteral("op")) == QStringLiteral("hello"));
        greeted = true;
        checkMessage(HostProtocol::response(HostProtocol::requestId(hello), QJsonObject{{QStringLiteral("protocol"), 1}}));
    };
    hooks.dispatch = [&](const QJsonObject &request) {
        check(gatePointer->isAuthenticated() && greeted && gatePointer->isGreeted());
        const QJsonValue op = request.value(QStringLiteral("op"));
        const int before = runtime.handled;
        const HostAnswer answer = runtime.handle(op.isString() ? op.toString() : QString(), request, peer);
        check(runtime.handled == before + 1);
        const std::optional<QJsonValue> id = HostProtocol::requestId(request);
        if (const auto *result = std::get_if<QJsonObject>(&answer))
            checkMessage(HostProtocol::response(id, *result));
        else if (const auto *error = std::get_if<HostError>(&answer))
            checkMessage(HostProtocol::failure(id, error->description()));
    };
    hooks.log = [](DiagLevel, const QString &, const QString &, const QMap<QString, QString> &) {};
    // A small cap, so that inputs of fuzzing size reach the overflow path too.
    HostRequestGate gate(std::move(hooks), 512);
    gatePointer = &gate;

    const size_t step = size ? size_t(data[0] % 61) + 1 : 1;
    for (size_t pos = 0; pos < size; pos += step) {
        const size_t n = std::min(step, size - pos);
        if (!gate.feed(reinterpret_cast<const char *>(data + pos), qsizetype(n)))
            break; // the connection is closed
        check(gate.isAuthenticated() || !gate.isGreeted());
    }
    check(runtime.handled == 0 || greeted);
    return 0;
}
