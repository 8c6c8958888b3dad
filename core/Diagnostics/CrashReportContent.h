#pragma once
// The texts of a crash report offer: the one-line message, the context the owner sees and
// sends (previous run, uptime, report heads), and the key sections of a hang report,
// which the scan of the diagnostics log uses too.

#include "Diagnostics/QRVNCrashReporter.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace CrashReportContent {
// Whole seconds in UTC: 2026-12-13T02:26:09Z.
QString iso(const QDateTime &date);

const QStringList &hangHeaderFieldPrefixes();
inline constexpr char hangMainThreadStackHeading[] = "Heaviest stack for the main thread of the target process";
inline constexpr char hangSoftLimitMarker[] = "Dispatch Thread Soft Limit Reached";
inline constexpr int crashReportHeadLines = 200;
inline constexpr int hangReportHeadLines = 400;

// The header fields, the main thread's heaviest stack and the soft-limit lines, in that
// order, groups apart by one empty line, cut to maxLines lines.
QString hangHead(const QString &text, int maxLines);
// The first maxLines lines, empty lines counted.
QString firstLines(const QString &text, int maxLines);
// A report's head goes into a text view the owner reads: a line of megabytes (a dumped
// buffer, a file that is no report) would hold the window's layout for minutes. Longer
// lines keep their first maxCharacters characters and end in "…".
inline constexpr int reportLineCharacters = 1000;
QString cutLongLines(const QString &text, int maxCharacters = reportLineCharacters);

QString message(const std::optional<CrashMarker> &marker);
// "2h 2m", "59m 59s", "42s"; rounded to whole seconds, never negative.
QString formatUptime(double seconds);
QString context(const std::optional<CrashMarker> &marker, std::optional<double> uptime,
                const std::optional<QString> &ipsReportName, const std::optional<QString> &ipsReportHead,
                const std::optional<QString> &hangReportName, const std::optional<QString> &hangReportHead);
}
