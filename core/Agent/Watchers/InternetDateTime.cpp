/*
 * Matches a date-time by fixed character positions and converts it to UTC. The public readers
 * differ only in whether they demand or refuse a fraction, and all go through parse(), which
 * checks the digits and separators, then the fraction, the zone and the end of the text. Calendar
 * and clock ranges are left to QDate and QTime.
 */
#include "Agent/Watchers/InternetDateTime.h"

namespace {

enum class Fraction { required, forbidden };

// Digits at text[pos..pos+count) as a number; -1 when any of them is not a digit.
int digits(QStringView text, qsizetype pos, qsizetype count)
{
    // Lets parse() ask for fixed positions without checking the length first: a text that is too
    // short gives -1 here.
    if (pos + count > text.size())
        return -1;
    int value = 0;
    for (qsizetype i = pos; i < pos + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + int(c - u'0');
    }
    return value;
}

bool at(QStringView text, qsizetype pos, char16_t c)
{
    return pos < text.size() && text[pos].unicode() == c;
}

// yyyy-MM-ddTHH:mm:ss[.f+](Z|±HH:mm), matched by hand: a regular expression per line of a
// large transcript costs more than the rest of the line's handling.
std::optional<QDateTime> parse(QStringView text, Fraction fraction)
{
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || !at(text, 4, u'-')
        || !at(text, 7, u'-') || !at(text, 10, u'T') || !at(text, 13, u':') || !at(text, 16, u':'))
        return std::nullopt;

    qsizetype pos = 19;
    int milliseconds = 0;
    if (at(text, pos, u'.')) {
        if (fraction == Fraction::forbidden)
            return std::nullopt;
        ++pos;
        const qsizetype first = pos;
        int scale = 100;
        while (pos < text.size() && text[pos].unicode() >= u'0' && text[pos].unicode() <= u'9') {
            // The scale goes 100, 10, 1, 0, so ".5" gives 500 and ".1239" gives 123: digits past
            // the third are cut, not rounded, and the sum stays at 999 or less.
            milliseconds += int(text[pos].unicode() - u'0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == first)
            return std::nullopt;
    } else if (fraction == Fraction::required) {
        return std::nullopt;
    }

    int offsetSeconds = 0;
    if (at(text, pos, u'Z')) {
        ++pos;
    } else if (at(text, pos, u'+') || at(text, pos, u'-')) {
        const int sign = at(text, pos, u'-') ? -1 : 1;
        const int offsetHours = digits(text, pos + 1, 2);
        const int offsetMinutes = digits(text, pos + 4, 2);
        if (offsetHours < 0 || offsetMinutes < 0 || !at(text, pos + 3, u':') || offsetHours > 23
            || offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
        // Sign, two digits, colon, two digits: six characters.
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Text after the zone, even a space, makes the whole time invalid.
    if (pos != text.size())
        return std::nullopt;

    const QDate date(year, month, day);
    const QTime time(hour, minute, second, milliseconds);
    // Refuses values that are digits but no real time, such as 30 February, hour 24 or second 60.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QDateTime utc(date, time, Qt::UTC);
    if (!utc.isValid())
        return std::nullopt;
    // The fields were taken as UTC, so the offset is subtracted: 12:20:30+02:00 has 7200 seconds
    // and becomes 10:20:30 UTC.
    return utc.addSecs(-offsetSeconds);
}

}

std::optional<QDateTime> InternetDateTime::readWithFraction(QStringView text)
{
    return parse(text, Fraction::required);
}

std::optional<QDateTime> InternetDateTime::readWithoutFraction(QStringView text)
{
    return parse(text, Fraction::forbidden);
}

std::optional<QDateTime> InternetDateTime::read(QStringView text)
{
    // No text fits both forms, so the order affects only the cost: a time without a fraction is
    // parsed twice.
    if (auto withFraction = readWithFraction(text))
        return withFraction;
    return readWithoutFraction(text);
}
