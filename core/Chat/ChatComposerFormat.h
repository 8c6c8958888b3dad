#pragma once
// The texts of the chat composer's controls: the model and effort chip, the usage ring's
// tooltip and the "@" mentions the attach button inserts. Pure functions.

#include "Agent/Limits/AgentLimits.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <optional>

namespace ChatComposerFormat {
QString modelChip(const QString &model, const std::optional<QString> &effort);
std::optional<QString> limitsTooltip(const std::optional<AgentLimits> &limits, std::optional<double> contextPercent,
                                     std::optional<qint64> contextTokens, std::optional<qint64> contextWindowSize,
                                     const QDateTime &now, const QTimeZone &timeZone, const QLocale &locale);
// "@" and the path (relative inside the project folder), then one blank, for each path.
QString mentionInsertText(const QStringList &paths, const std::optional<QString> &projectDir);
// A whole percentage: 0 at or below 0, at most 100, halves away from zero; a value that
// is not a number counts as 0.
QString percent(double value);
}
