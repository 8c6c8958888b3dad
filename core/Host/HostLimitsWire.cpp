#include "Host/HostLimitsWire.h"

#include "Agent/Limits/LimitsClock.h"

namespace HostLimitsWire {
namespace {
struct Window
{
    const char *key;
    std::optional<LimitWindow> AgentLimits::*field;
};
constexpr Window kWindows[] = {{"five_hour", &AgentLimits::fiveHour},
                               {"weekly", &AgentLimits::weekly},
                               {"weekly_opus", &AgentLimits::weeklyOpus},
                               {"weekly_sonnet", &AgentLimits::weeklySonnet}};

std::optional<QDateTime> date(const QJsonValue &value)
{
    return value.isDouble() ? LimitsClock::dateFromSeconds(value.toDouble()) : std::nullopt;
}
}

QJsonObject encode(const AgentLimits &limits)
{
    QJsonObject out{{QStringLiteral("stale"), limits.stale}};
    for (const Window &window : kWindows) {
        const std::optional<LimitWindow> &value = limits.*window.field;
        if (!value)
            continue;
        QJsonObject object{{QStringLiteral("used_percent"), value->usedPercent}};
        if (value->resetsAt)
            object.insert(QStringLiteral("resets_at"), double(value->resetsAt->toMSecsSinceEpoch()) / 1000.0);
        out.insert(QLatin1String(window.key), object);
    }
    return out;
}

std::optional<AgentLimits> decode(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    AgentLimits limits;
    for (const Window &window : kWindows) {
        const QJsonValue entry = object.value(QLatin1String(window.key));
        if (!entry.isObject())
            continue;
        const QJsonValue used = entry.toObject().value(QStringLiteral("used_percent"));
        if (!used.isDouble())
            continue;
        limits.*window.field = LimitWindow{used.toDouble(), date(entry.toObject().value(QStringLiteral("resets_at")))};
    }
    const QJsonValue stale = object.value(QStringLiteral("stale"));
    limits.stale = stale.isBool() && stale.toBool();
    return limits;
}
}
