#pragma once
// The two time texts of the chat: a relative age ("just now", "3m ago") and a duration
// ("4.2s", "4m 5s", "2h 14m"), always with a point as the decimal separator.

#include <QDateTime>
#include <QString>

namespace ChatTimeFormat {
QString relative(const QDateTime &date, const QDateTime &now);
QString duration(double seconds);
// end - start in seconds, with the milliseconds both carry.
double secondsBetween(const QDateTime &start, const QDateTime &end);
}
