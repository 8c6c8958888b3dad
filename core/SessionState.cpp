#include "SessionState.h"

#include <array>
#include <utility>

namespace {
constexpr std::array<std::pair<SessionState, const char *>, 6> kRawValues{{
    {SessionState::generating, "generating"},
    {SessionState::thinking, "thinking"},
    {SessionState::userInput, "userInput"},
    {SessionState::idle, "idle"},
    {SessionState::needsAttention, "needsAttention"},
    {SessionState::exited, "exited"},
}};
}

QString sessionStateRawValue(SessionState state)
{
    for (const auto &[value, raw] : kRawValues) {
        if (value == state)
            return QString::fromLatin1(raw);
    }
    return {};
}

std::optional<SessionState> sessionStateFromRawValue(const QString &raw)
{
    for (const auto &[value, text] : kRawValues) {
        if (raw == QLatin1String(text))
            return value;
    }
    return std::nullopt;
}
