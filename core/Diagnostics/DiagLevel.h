#pragma once
// Severity of a diagnostics event, ordered info < warning < error.

#include <QString>

#include <optional>

enum class DiagLevel { info, warning, error };

QString diagLevelRawValue(DiagLevel level);
std::optional<DiagLevel> diagLevelFromRawValue(const QString &raw);
