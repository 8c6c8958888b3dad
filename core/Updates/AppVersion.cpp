/*
 * Parses dotted version texts into numbers, compares them part by part, and keeps a bounded list
 * of blocked versions. UpdateQuarantine compares through AppVersion, so two spellings of one
 * version can match.
 */
#include "Updates/AppVersion.h"

#include <QStringList>

#include <limits>

namespace {
// The leading run of numeric characters of a piece as a number; 0 when the run is
// empty, holds a numeric character other than an ASCII digit, or overflows.
qint64 leadingNumber(const QString &piece)
{
    qint64 value = 0;
    bool any = false;
    for (const char32_t c : piece.toUcs4()) {
        if (!QChar::isNumber(c))
            break;
        if (c < U'0' || c > U'9')
            return 0;
        const int digit = int(c - U'0');
        // Tested before multiplying, since signed overflow is undefined: 922337203685477580 may
        // still take a 7, but not an 8.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return 0;
        value = value * 10 + digit;
        any = true;
    }
    return any ? value : 0;
}
}

AppVersion::AppVersion(const QString &text)
    : raw(text)
{
    // "1..2" gives 1 and 2; "3b1" gives 3.
    for (const QString &piece : text.split(QLatin1Char('.'), Qt::SkipEmptyParts))
        parts << leadingNumber(piece);
}

bool AppVersion::operator<(const AppVersion &other) const
{
    const qsizetype length = std::max(parts.size(), other.parts.size());
    for (qsizetype i = 0; i < length; ++i) {
        // Missing parts count as 0, so neither of "1.2" and "1.2.0" is less; "1.9" is less than
        // "1.10".
        const qint64 mine = parts.value(i, 0);
        const qint64 theirs = other.parts.value(i, 0);
        if (mine != theirs)
            return mine < theirs;
    }
    return false;
}

// Keeps the newest entries, which stand at the end.
UpdateQuarantine::UpdateQuarantine(const QStringList &list)
    : versions(list.mid(std::max<qsizetype>(0, list.size() - capacity)))
{
}

void UpdateQuarantine::block(const QString &version)
{
    const AppVersion blocked(version);
    // Blocking a version again moves it to the end, so it is dropped last.
    versions.removeIf([&](const QString &entry) { return AppVersion(entry).isSameVersion(blocked); });
    versions << version;
    if (versions.size() > capacity)
        versions = versions.mid(versions.size() - capacity);
}

bool UpdateQuarantine::allows(const QString &version) const
{
    const AppVersion asked(version);
    for (const QString &entry : versions) {
        if (AppVersion(entry).isSameVersion(asked))
            return false;
    }
    return true;
}
