#pragma once
// The nine tools the bridge offers a crown in its "tools/list" reply: names, the
// descriptions that are the crown's working instructions (sent word for word), input
// schemas and behaviour annotations. QtCore only.

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace MCPToolDefinitions {
// In the order spawn, status, list, result, say, dismiss, restore, close, merge; the
// spawn tool's agent enumeration is the given agent ids, in their order.
QJsonArray toolDefinitions(const QStringList &agentIds);
// Tool name -> annotations object.
QJsonObject toolBehaviour();
// The definitions with "annotations" set from toolBehaviour(); what "tools/list" returns.
QJsonArray annotatedToolDefinitions(const QStringList &agentIds);
}
