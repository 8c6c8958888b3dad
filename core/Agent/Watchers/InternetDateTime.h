#pragma once
// Reads the times the agent tools write into their own files (transcripts, rollouts,
// logs): ISO 8601 internet date-times such as 2025-05-01T10:20:30.123Z or
// 2025-05-01T12:20:30+02:00. Strict: any other text, or a date that does not exist, is
// no time at all.

#include <QDateTime>
#include <QStringView>

#include <optional>

namespace InternetDateTime {
// The form with a fraction of a second, which is then required (one digit or more; kept
// to the millisecond).
std::optional<QDateTime> readWithFraction(QStringView text);
// The form without a fraction.
std::optional<QDateTime> readWithoutFraction(QStringView text);
// The fraction form first, then the form without: how the agents' times are read unless
// a reader says otherwise.
std::optional<QDateTime> read(QStringView text);
}
