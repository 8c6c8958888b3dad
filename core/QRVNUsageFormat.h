#pragma once
// Account usage limits as the meters show them: the displayed windows, the one-line status
// text, the highest used percentage, the "Resets in" caption, the age of the last fetch,
// reset clock times and compact token counts. Pure functions of their arguments (Qt Core
// only), so host mode and the crown chat use them too.

#include "Agent/Limits/AgentLimits.h"

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <optional>

struct QRVNUsageWindowKind
{
    enum class Case { model, session, weekly };
    Case kind = Case::session;
    QString modelName; // "Opus" or "Sonnet" for Case::model

    bool operator==(const QRVNUsageWindowKind &other) const = default;
};

struct QRVNUsageSegment
{
    QRVNUsageWindowKind kind;
    double usedPercent = 0; // clamped to 0 ... 100
    std::optional<QDateTime> resetsAt;

    bool operator==(const QRVNUsageSegment &other) const = default;
};

namespace QRVNUsageFormat {
struct WindowRow
{
    QString labelText;
    QString percentText;
    std::optional<QString> resetText;
};

QList<QRVNUsageSegment> segments(const std::optional<AgentLimits> &limits);
QList<QRVNUsageSegment> statusSegments(const std::optional<AgentLimits> &limits);
std::optional<QString> statusText(const std::optional<AgentLimits> &limits, const QDateTime &now,
                                  const QTimeZone &timeZone, const QLocale &locale);
std::optional<double> overallUsedPercent(const std::optional<AgentLimits> &limits);
std::optional<QString> resetsCaption(const std::optional<AgentLimits> &limits, const QDateTime &now);
QString formatUpdated(const std::optional<QDateTime> &lastFetch, bool stale, const QDateTime &now);
QString resetTime(const QDateTime &reset, const QDateTime &now, const QTimeZone &timeZone,
                  const QLocale &locale);
QString tokenCount(qint64 count);
WindowRow windowRow(const QRVNUsageSegment &segment, const QDateTime &now, const QTimeZone &timeZone,
                    const QLocale &locale);
// The whole percentage, halves rounded away from zero.
qint64 wholePercent(double percent);
}
