#pragma once
// The wire record of one slash command the host lists for a remote composer:
// {"name": "/…", "description": "…", "kind": "builtin" | "skill" | "command" | "file"}.
// QtCore only: clients decode it too.

#include "Chat/ChatCompletionItem.h"

#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace HostCommandWire {
QString kindWord(ChatCompletionItem::Kind kind);
QJsonObject encode(const ChatCompletionItem &item);
// None for anything but an object whose "name" is a text starting with "/". An unknown
// kind reads as a built-in command.
std::optional<ChatCompletionItem> decode(const QJsonValue &value);
}
