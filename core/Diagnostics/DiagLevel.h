#pragma once
// Severity of a diagnostics event, ordered info < warning < error.

#include <QString>

#include <array>
#include <optional>

enum class DiagLevel { info, warning, error };

inline constexpr std::array<DiagLevel, 3> allDiagLevels{DiagLevel::info, DiagLevel::warning,
                                                        DiagLevel::error};

QString diagLevelRawValue(DiagLevel level);
std::optional<DiagLevel> diagLevelFromRawValue(const QString &raw);
