/*
 * Turns the configured build number into text or a checked integer, reading the digits by hand so
 * that blanks and non-ASCII digits are refused.
 */
#include "BuildNumber.h"

#include "BuildConstants.h"

std::optional<qint64> BuildNumber::parse(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (!text.isEmpty() && (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-'))) {
        negative = text.front() == QLatin1Char('-');
        i = 1;
    }
    if (i == text.size())
        return std::nullopt;
    // Kept as a negative running value so that the most negative 64-bit number fits.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Dividing a negative number rounds towards zero, so this bound is exactly the smallest
        // value for which value * 10 - digit still fits.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The most negative number has no positive counterpart, so negating it would overflow.
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        value = -value;
    }
    if (value >= 2147483648LL)
        return std::nullopt;
    return value;
}

QString BuildNumber::text()
{
    return QString::fromUtf8(BuildConstants::buildNumber);
}
