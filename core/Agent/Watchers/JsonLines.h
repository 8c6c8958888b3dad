#pragma once
// Walks the JSON-lines text of an agent's log (transcript, rollout, chat history): each
// line trimmed, blank lines and lines that are not a JSON object skipped.

#include <QJsonObject>
#include <QStringView>

#include <functional>

namespace JsonLines {
// Calls visit for each object line in order until it returns false.
void forEachObject(QStringView text, const std::function<bool(const QJsonObject &)> &visit);
}
