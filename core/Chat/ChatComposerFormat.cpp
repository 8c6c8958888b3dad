#include "Chat/ChatComposerFormat.h"

#include "QRVNUsageFormat.h"

#include <cmath>

QString ChatComposerFormat::modelChip(const QString &model, const std::optional<QString> &effort)
{
    const QString name = model.isEmpty() ? QStringLiteral("\u2014") : model;
    if (effort && !effort->isEmpty())
        return name + QStringLiteral(" \u00B7 ") + *effort;
    return name;
}

QString ChatComposerFormat::percent(double value)
{
    qint64 whole = 0;
    if (std::isfinite(value) && value > 0)
        whole = qint64(std::round(std::min(value, 100.0)));
    return QString::number(whole) + QLatin1Char('%');
}

std::optional<QString> ChatComposerFormat::limitsTooltip(const std::optional<AgentLimits> &limits,
                                                         std::optional<double> contextPercent,
                                                         std::optional<qint64> contextTokens,
                                                         std::optional<qint64> contextWindowSize, const QDateTime &now,
                                                         const QTimeZone &timeZone, const QLocale &locale)
{
    QStringList lines;
    if (contextPercent) {
        const double shown = std::isfinite(*contextPercent) ? std::clamp(*contextPercent, 0.0, 100.0) : 0.0;
        QString line = QStringLiteral("Context ") + QString::asprintf("%.1f%%", shown);
        if (contextTokens && contextWindowSize)
            line += QStringLiteral(" \u00B7 ") + QRVNUsageFormat::tokenCount(*contextTokens) + QStringLiteral(" / ")
                  + QRVNUsageFormat::tokenCount(*contextWindowSize);
        lines << line;
    }
    if (limits) {
        const std::pair<const std::optional<LimitWindow> *, const char *> windows[] = {
            {&limits->fiveHour, "5-hour"},
            {&limits->weekly, "Weekly"},
            {&limits->weeklyOpus, "Opus weekly"},
            {&limits->weeklySonnet, "Sonnet weekly"},
        };
        for (const auto &[window, label] : windows) {
            if (!*window)
                continue;
            QString line = QLatin1String(label) + QLatin1Char(' ') + percent((*window)->usedPercent);
            if ((*window)->resetsAt)
                line += QStringLiteral(" \u00B7 resets ")
                      + QRVNUsageFormat::resetTime(*(*window)->resetsAt, now, timeZone, locale);
            lines << line;
        }
        if (limits->stale && !lines.isEmpty())
            lines << QStringLiteral("(stale)");
    }
    if (lines.isEmpty())
        return std::nullopt;
    return lines.join(QLatin1Char('\n'));
}

QString ChatComposerFormat::mentionInsertText(const QStringList &paths, const std::optional<QString> &projectDir)
{
    QString base;
    if (projectDir && !projectDir->isEmpty())
        base = projectDir->endsWith(QLatin1Char('/')) ? *projectDir : *projectDir + QLatin1Char('/');
    QString out;
    for (const QString &path : paths) {
        const bool inside = !base.isEmpty() && path.startsWith(base) && path.size() > base.size();
        out += QLatin1Char('@') + (inside ? path.mid(base.size()) : path) + QLatin1Char(' ');
    }
    return out;
}
