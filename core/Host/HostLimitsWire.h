#pragma once
// The form in which one account's usage limits travel in the host protocol: the host
// encodes them for "limits.get", "limits.updated" and the session records, the client
// decodes them. QtCore only.

#include "Agent/Limits/AgentLimits.h"

#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace HostLimitsWire {
// {"stale": ...} plus each known window as {"used_percent": ..., "resets_at": ...}.
QJsonObject encode(const AgentLimits &limits);
// None when the value is not an object; a window counts only with a numeric
// "used_percent", and a reset time that is no usable date is left out.
std::optional<AgentLimits> decode(const QJsonValue &value);
}
