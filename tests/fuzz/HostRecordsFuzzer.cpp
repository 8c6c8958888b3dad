// The records a host client decodes, from bytes: whatever JSON arrives, every decoder
// returns a value or none without crashing, and what it returns survives its own
// encoding unchanged.

#include "Host/HostLimitsWire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

void limits(const QJsonValue &value)
{
    const std::optional<AgentLimits> decoded = HostLimitsWire::decode(value);
    check(decoded.has_value() == value.isObject());
    if (decoded) {
        const QJsonObject encoded = HostLimitsWire::encode(*decoded);
        check(encoded.value(QStringLiteral("stale")).isBool());
        check(HostLimitsWire::decode(encoded) == decoded);
    }
}

// The value itself, and where records carry limits: an account record's or a session
// record's "limits", and each element of a "limits.get" array.
void records(const QJsonValue &value, int depth = 0)
{
    limits(value);
    if (depth > 2)
        return;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            records(it.value(), depth + 1);
    } else if (value.isArray()) {
        for (const QJsonValue element : value.toArray())
            records(element, depth + 1);
    }
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (document.isObject())
        records(document.object());
    else if (document.isArray())
        records(document.array());
    return 0;
}
