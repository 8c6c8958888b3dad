/*
 * Turns a completion item into the JSON record a client receives, and back. Only title, subtitle
 * and kind travel; decode() rebuilds the insert text from the name and rejects a record whose name
 * has no leading slash.
 */
#include "Host/HostCommandWire.h"

QString HostCommandWire::kindWord(ChatCompletionItem::Kind kind)
{
    switch (kind) {
    case ChatCompletionItem::Kind::builtinCommand:
        return QStringLiteral("builtin");
    case ChatCompletionItem::Kind::skillCommand:
        return QStringLiteral("skill");
    case ChatCompletionItem::Kind::userCommand:
        return QStringLiteral("command");
    case ChatCompletionItem::Kind::file:
        break;
    }
    return QStringLiteral("file");
}

QJsonObject HostCommandWire::encode(const ChatCompletionItem &item)
{
    return {{QStringLiteral("name"), item.title},
            {QStringLiteral("description"), item.subtitle},
            {QStringLiteral("kind"), kindWord(item.kind)}};
}

std::optional<ChatCompletionItem> HostCommandWire::decode(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject record = value.toObject();
    const QJsonValue name = record.value(QStringLiteral("name"));
    if (!name.isString() || !name.toString().startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QString kind = record.value(QStringLiteral("kind")).toString();
    ChatCompletionItem item;
    // The word "file" has no branch here, so it reads back as a built-in command, just as a
    // missing or unknown kind does.
    item.kind = kind == QLatin1String("skill")     ? ChatCompletionItem::Kind::skillCommand
                : kind == QLatin1String("command") ? ChatCompletionItem::Kind::userCommand
                                                   : ChatCompletionItem::Kind::builtinCommand;
    item.title = name.toString();
    item.subtitle = record.value(QStringLiteral("description")).toString();
    // Not on the wire but derived: "/help" becomes "/help ", ready for arguments to follow.
    item.insertText = item.title + QLatin1Char(' ');
    return item;
}
