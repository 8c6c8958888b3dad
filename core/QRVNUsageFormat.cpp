#include "QRVNUsageFormat.h"

#include <cmath>

namespace {
double clampPercent(double percent)
{
    if (percent <= 0)
        return 0;
    return percent > 100 ? 100 : percent;
}

QRVNUsageWindowKind sessionKind() { return {QRVNUsageWindowKind::Case::session, {}}; }
QRVNUsageWindowKind weeklyKind() { return {QRVNUsageWindowKind::Case::weekly, {}}; }
QRVNUsageWindowKind modelKind(const QString &name) { return {QRVNUsageWindowKind::Case::model, name}; }

bool resetsInFuture(const QRVNUsageSegment &segment, const QDateTime &now)
{
    return segment.resetsAt && *segment.resetsAt > now;
}
}

qint64 QRVNUsageFormat::wholePercent(double percent)
{
    return qint64(std::round(percent));
}

QList<QRVNUsageSegment> QRVNUsageFormat::segments(const std::optional<AgentLimits> &limits)
{
    QList<QRVNUsageSegment> result;
    if (!limits)
        return result;
    const std::pair<QRVNUsageWindowKind, const std::optional<LimitWindow> *> windows[] = {
        {sessionKind(), &limits->fiveHour},
        {weeklyKind(), &limits->weekly},
        {modelKind(QStringLiteral("Opus")), &limits->weeklyOpus},
        {modelKind(QStringLiteral("Sonnet")), &limits->weeklySonnet},
    };
    for (const auto &[kind, window] : windows) {
        if (*window)
            result.append({kind, clampPercent((*window)->usedPercent), (*window)->resetsAt});
    }
    return result;
}

QList<QRVNUsageSegment> QRVNUsageFormat::statusSegments(const std::optional<AgentLimits> &limits)
{
    QList<QRVNUsageSegment> result;
    std::optional<QRVNUsageSegment> busiestModel;
    for (const QRVNUsageSegment &segment : segments(limits)) {
        if (segment.kind.kind != QRVNUsageWindowKind::Case::model)
            result.append(segment);
        else if (!busiestModel || segment.usedPercent > busiestModel->usedPercent)
            busiestModel = segment;
    }
    if (busiestModel)
        result.append(*busiestModel);
    return result;
}

std::optional<QString> QRVNUsageFormat::statusText(const std::optional<AgentLimits> &limits, const QDateTime &now,
                                                   const QTimeZone &timeZone, const QLocale &locale)
{
    QStringList parts;
    for (const QRVNUsageSegment &segment : statusSegments(limits)) {
        QString label;
        switch (segment.kind.kind) {
        case QRVNUsageWindowKind::Case::session: label = QStringLiteral("5h"); break;
        case QRVNUsageWindowKind::Case::weekly: label = QStringLiteral("wk"); break;
        case QRVNUsageWindowKind::Case::model: label = segment.kind.modelName; break;
        }
        QString part = label + QLatin1Char(' ') + QString::number(wholePercent(segment.usedPercent)) + QLatin1Char('%');
        if (segment.kind.kind != QRVNUsageWindowKind::Case::model && resetsInFuture(segment, now))
            part += QStringLiteral(" \u00B7 ") + resetTime(*segment.resetsAt, now, timeZone, locale);
        parts << part;
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QStringLiteral(" \u2502 "));
}

std::optional<double> QRVNUsageFormat::overallUsedPercent(const std::optional<AgentLimits> &limits)
{
    std::optional<double> highest;
    for (const QRVNUsageSegment &segment : segments(limits)) {
        if (!highest || segment.usedPercent > *highest)
            highest = segment.usedPercent;
    }
    return highest;
}

std::optional<QString> QRVNUsageFormat::resetsCaption(const std::optional<AgentLimits> &limits, const QDateTime &now)
{
    for (const QRVNUsageSegment &segment : segments(limits)) {
        // A reset already past is skipped before the difference is taken: one as far back
        // as a date goes would overflow it into a reset far ahead.
        if (segment.kind.kind == QRVNUsageWindowKind::Case::model || !resetsInFuture(segment, now))
            continue;
        const qint64 s = now.msecsTo(*segment.resetsAt) / 1000; // truncated toward zero
        if (s <= 0)
            continue;
        QString text;
        if (s < 3600)
            text = QStringLiteral("%1m").arg((s + 59) / 60);
        else if (s < 86400)
            text = QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
        else
            text = QStringLiteral("%1d %2h").arg(s / 86400).arg((s % 86400) / 3600);
        return QStringLiteral("Resets in ") + text;
    }
    return std::nullopt;
}

QString QRVNUsageFormat::formatUpdated(const std::optional<QDateTime> &lastFetch, bool stale, const QDateTime &now)
{
    if (!lastFetch)
        return stale ? QStringLiteral("stale, never updated") : QStringLiteral("never updated");
    const qint64 s = lastFetch->msecsTo(now) / 1000;
    QString relative;
    if (s < 60)
        relative = QStringLiteral("just now");
    else if (s < 3600)
        relative = QStringLiteral("%1m ago").arg(s / 60);
    else if (s >= 86400)
        relative = QStringLiteral("%1d ago").arg(s / 86400);
    else
        relative = QStringLiteral("%1h ago").arg(s / 3600);
    return (stale ? QStringLiteral("stale, last updated ") : QStringLiteral("Updated ")) + relative;
}

QString QRVNUsageFormat::resetTime(const QDateTime &reset, const QDateTime &now, const QTimeZone &timeZone,
                                   const QLocale &locale)
{
    const QDateTime local = reset.toTimeZone(timeZone);
    const QString clock = locale.toString(local, QStringLiteral("HH:mm"));
    if (local.date() == now.toTimeZone(timeZone).date())
        return clock;
    const QString weekday = locale.toString(local, QStringLiteral("ddd"));
    return locale.toUpper(weekday.left(1)) + weekday.mid(1) + QLatin1Char(' ') + clock;
}

QString QRVNUsageFormat::tokenCount(qint64 count)
{
    if (count < 1000)
        return QString::number(count);
    if (count < 1000000)
        return QString::number(qint64(std::round(double(count) / 1000.0))) + QLatin1Char('k');
    const double tenths = std::round(double(count) / 100000.0) / 10;
    if (tenths == std::floor(tenths))
        return QString::number(qint64(tenths)) + QLatin1Char('m');
    return QString::asprintf("%.1f", tenths) + QLatin1Char('m');
}

QRVNUsageFormat::WindowRow QRVNUsageFormat::windowRow(const QRVNUsageSegment &segment, const QDateTime &now,
                                                      const QTimeZone &timeZone, const QLocale &locale)
{
    WindowRow row;
    row.percentText = QString::number(wholePercent(segment.usedPercent)) + QLatin1Char('%');
    switch (segment.kind.kind) {
    case QRVNUsageWindowKind::Case::model:
        row.labelText = segment.kind.modelName;
        return row;
    case QRVNUsageWindowKind::Case::session: row.labelText = QStringLiteral("5h"); break;
    case QRVNUsageWindowKind::Case::weekly: row.labelText = QStringLiteral("Weekly"); break;
    }
    if (resetsInFuture(segment, now))
        row.resetText = resetTime(*segment.resetsAt, now, timeZone, locale);
    return row;
}
