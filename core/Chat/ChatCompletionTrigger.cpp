#include "ChatCompletionTrigger.h"

#include <algorithm>

namespace {
// The white-space property, line breaks included (QChar::isSpace covers exactly that set).
bool isWhite(QChar unit)
{
    return unit.isSpace();
}
}

std::optional<ChatCompletionTrigger> ChatCompletionTriggerDetector::trigger(const QString &text, int cursor)
{
    const int n = int(text.size());
    const int c = std::max(0, std::min(n, cursor));
    if (n >= 1 && c >= 1 && text.at(0) == QLatin1Char('/')) {
        const QString query = text.mid(1, c - 1);
        if (std::none_of(query.cbegin(), query.cend(), isWhite))
            return ChatCompletionTrigger{ChatCompletionTrigger::Kind::command, query, 0, c};
    }
    if (c == 0)
        return std::nullopt;
    int at = -1;
    for (int i = c - 1; i >= 0; --i) {
        const QChar unit = text.at(i);
        // Half of a character beyond the BMP is part of the query, never a separator.
        if (unit.isSurrogate())
            continue;
        if (isWhite(unit))
            return std::nullopt;
        if (unit == QLatin1Char('@')) {
            at = i;
            break;
        }
    }
    if (at < 0)
        return std::nullopt;
    // "name@host" is an address, not a mention.
    if (at > 0) {
        const QChar before = text.at(at - 1);
        if (before.isSurrogate() || !isWhite(before))
            return std::nullopt;
    }
    return ChatCompletionTrigger{ChatCompletionTrigger::Kind::file, text.mid(at + 1, c - at - 1), at, c - at};
}
