#pragma once
// The "snapshot" event a client gets when it attaches to a session: the terminal's state
// as bytes, base64, sized so the event's line stays under the protocol's line limit (a
// longer line would drop the client, which would reconnect into the same line for ever).

#include <QJsonObject>
#include <QUuid>

#include <optional>

class TerminalEngine;

namespace HostSnapshotEvent {
// The history lines a snapshot carries at most.
constexpr int maxHistoryLines = 3000;

QJsonObject make(const QUuid &session, const TerminalEngine &terminal, std::optional<bool> cursorHidden);
// The most snapshot bytes whose base64 still fits this event's line under the limit.
qsizetype byteBudget(const QJsonObject &eventWithoutData, qsizetype lineLimit);
}
