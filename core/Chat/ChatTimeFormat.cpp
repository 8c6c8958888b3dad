/*
 * Turns time spans into short texts by picking the largest fitting unit and dropping what is left
 * below the last unit shown.
 */
#include "Chat/ChatTimeFormat.h"

#include <cmath>

double ChatTimeFormat::secondsBetween(const QDateTime &start, const QDateTime &end)
{
    return double(start.msecsTo(end)) / 1000.0;
}

QString ChatTimeFormat::relative(const QDateTime &date, const QDateTime &now)
{
    // A date in the future gives a negative number and so "just now"; 119 seconds give "1m ago".
    const qint64 s = qint64(std::trunc(secondsBetween(date, now)));
    if (s < 60)
        return QStringLiteral("just now");
    if (s < 3600)
        return QString::number(s / 60) + QStringLiteral("m ago");
    if (s < 86400)
        return QString::number(s / 3600) + QStringLiteral("h ago");
    return QString::number(s / 86400) + QStringLiteral("d ago");
}

QString ChatTimeFormat::duration(double seconds)
{
    // Negated so that NaN, which fails every comparison, becomes 0 as well.
    if (!(seconds > 0))
        seconds = 0;
    if (seconds < 10.0)
        return QString::number(seconds, 'f', 1) + QLatin1Char('s'); // QString::number ignores the locale
    // Rounded before the unit is chosen, so 59.6 becomes "1m" and not "60s".
    const qint64 r = qint64(std::round(seconds));
    if (r < 60)
        return QString::number(r) + QLatin1Char('s');
    if (r < 3600) {
        const qint64 m = r / 60, sec = r % 60;
        if (sec == 0)
            return QString::number(m) + QLatin1Char('m');
        return QString::number(m) + QStringLiteral("m ") + QString::number(sec) + QLatin1Char('s');
    }
    const qint64 h = r / 3600, rest = r % 3600;
    // 3659 seconds leave 59 and give "1h"; 3700 leave 100 and give "1h 1m".
    if (rest < 60)
        return QString::number(h) + QLatin1Char('h');
    return QString::number(h) + QStringLiteral("h ") + QString::number(rest / 60) + QLatin1Char('m');
}
