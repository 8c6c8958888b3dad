#pragma once
// The internet date-time form with a required fraction of a second
// ("2025-01-31T09:15:02.123Z", "…02.5+02:00"), as agent transcripts write their times.
// A time without the fraction, with blanks, or out of range does not parse. Thread-safe.

#include <QDateTime>
#include <QString>

#include <optional>

namespace InternetDateTime {
std::optional<QDateTime> parseWithFraction(QStringView text);
}
