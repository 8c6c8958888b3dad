#include "DiagLevel.h"

QString diagLevelRawValue(DiagLevel level)
{
    switch (level) {
    case DiagLevel::info: return QStringLiteral("info");
    case DiagLevel::warning: return QStringLiteral("warning");
    case DiagLevel::error: break;
    }
    return QStringLiteral("error");
}

std::optional<DiagLevel> diagLevelFromRawValue(const QString &raw)
{
    for (DiagLevel level : allDiagLevels) {
        if (diagLevelRawValue(level) == raw)
            return level;
    }
    return std::nullopt;
}
