#include "Agent/SessionJSONLWatcher.h"

#include <array>

QString SessionJSONLWatcher::shortModelName(const QString &modelID)
{
    const QString lower = modelID.toLower();
    static const std::array<QString, 4> families = {
        QStringLiteral("fable"), QStringLiteral("opus"), QStringLiteral("haiku"),
        QStringLiteral("sonnet")};
    for (const QString &family : families) {
        if (lower.contains(family))
            return family;
    }
    return lower;
}
